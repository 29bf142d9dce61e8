// Runs a fuzz target's entry once over each file in the directories given,
// without the fuzzing engine: the seed corpus and every input a fuzzer once
// found go through the ordinary build (and the sanitizer build) as tests.

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* dir = opendir(argv[i]);
    if (dir == nullptr) {
      (void)std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      std::ifstream in(std::string(argv[i]) + "/" + entry->d_name, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      (void)LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++inputs;
    }
    (void)closedir(dir);
  }
  (void)std::printf("%d inputs replayed\n", inputs);
  return inputs > 0 ? 0 : 1;
}
