// like-client: the like-for-like floor for a seedwell pass. It links the same
// two platform libraries and does a pass's whole work as plainly as it can be
// written: the misc exchange with bare read and write loops, the two health
// tests as one plain loop, the injection into /dev/random, one log record,
// the schedule's property read and its sleep with usleep (so a preloaded sleep shim runs the
// same way in both). What seedwell spends beyond it is the cost of its own
// code: the retry rule, the framing marks, the bounded waits.
//
//   like-client PASSES [textbook]   PASSES passes (0: for ever), a minute apart;
//                                   textbook: the health tests as two loops
// Runs as a guest in the sandbox.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pipe/platform.h"
#include "seedwell/entropy_pass.h"
#include "seedwell/health_tests.h"
#include "tools/full_transfer.h"

namespace {

// The two continuous tests, with the daemon's cut-offs, as the plainest
// one loop: the longest run and the count of the first byte, compared once.
// Not specialised for the reply's size, which seedwell learns at run time too.
__attribute__((noipa)) bool plain_health_tests(const uint8_t* bytes, size_t count) {
  unsigned run = 0;
  unsigned longest = 0;
  unsigned first_seen = 0;
  for (size_t i = 0; i < count; ++i) {
    run = i > 0 && bytes[i] == bytes[i - 1] ? run + 1 : 1;
    longest = run > longest ? run : longest;
    first_seen += bytes[i] == bytes[0] ? 1 : 0;
  }
  return longest < kRepetitionCutoff && first_seen < kProportionCutoff;
}

// The same two tests as a textbook writes them: a loop for each, each
// stopping at its test's first failure. Measured as a second floor.
__attribute__((noipa)) bool textbook_health_tests(const uint8_t* bytes, size_t count) {
  unsigned run = 1;
  for (size_t i = 1; i < count; ++i) {
    run = bytes[i] == bytes[i - 1] ? run + 1 : 1;
    if (run >= kRepetitionCutoff) {
      return false;
    }
  }
  unsigned first_seen = 0;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == bytes[0] && ++first_seen >= kProportionCutoff) {
      return false;
    }
  }
  return true;
}

bool (*s_health_tests)(const uint8_t*, size_t) = plain_health_tests;

__attribute__((noinline)) bool like_pass(int fd) {
  pool_request request{};
  request.buf_size = 512;
  uint32_t length = 15;
  const bool replied = write(fd, &length, 4) == 4 && write(fd, "get_random=512", 15) == 15 &&
                       tools::read_whole(fd, &length, 4) == 4 && length == 512 &&
                       tools::read_whole(fd, request.buf, 512) == 512;
  request.entropy_count = replied && s_health_tests(request.buf, length) ? 4096 : 0;
  const int random = open("/dev/random", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool injected = random >= 0 && ioctl(random, kRndAddEntropy, &request) == 0;
  (void)close(random);
  (void)__orvane_log_print(ORVANE_LOG_INFO, "like-client", "done populating /dev/random");
  return replied && injected;
}

}  // namespace

int main(int argc, char** argv) {
  const long passes = argc >= 2 && argc <= 3 ? std::strtol(argv[1], nullptr, 10) : -1;
  const bool textbook = argc == 3 && std::strcmp(argv[2], "textbook") == 0;
  if (passes < 0 || (argc == 3 && !textbook)) {
    (void)std::fputs("usage: like-client PASSES [textbook]   (PASSES 0: for ever)\n", stderr);
    return 2;
  }
  if (textbook) {
    s_health_tests = textbook_health_tests;
  }
  const int fd = open("/dev/qemu_pipe", O_RDWR);
  if (fd < 0 || write(fd, "pipe:QemuMiscPipe", 18) != 18) {
    std::perror("like-client: connect");
    return 1;
  }
  for (long i = 0; passes == 0 || i < passes; ++i) {
    if (!like_pass(fd)) {
      (void)std::fprintf(stderr, "like-client: pass %ld failed\n", i);
      return 1;
    }
    // The schedule's one look at the property after the first pass, as the
    // daemon's boot phase makes it: the same libcutils call, so that both
    // load and use the same libraries.
    if (i == 0) {
      char boot_completed[PROPERTY_VALUE_MAX] = {};
      (void)property_get("sys.boot_completed", boot_completed, "");
    }
    (void)usleep(60'000'000);
  }
  return 0;
}
