// The descriptor as the platform's loader sees it: the bytes of HMI in the
// real, loaded power.tarrow.so.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Loads the module for the length of one test, and unloads it even when an ASSERT leaves early.
// RTLD_NOW resolves the imports at once, so a missing one shows as a null handle here and not as a
// crash in a later call.
struct Library {
  void* handle = dlopen(POWER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) {
      (void)dlclose(handle);
    }
  }
};

// Copies the bytes instead of casting the pointer, so the offset need not be aligned. The result
// is in the machine's byte order.
uint32_t word(const unsigned char* bytes, std::size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}

// Follows the pointer stored at the offset. A null one gives "(null)", so a missing text fails the
// comparison and does not crash the test.
std::string text_at(const unsigned char* bytes, std::size_t offset) {
  const char* text = nullptr;
  std::memcpy(&text, bytes + offset, sizeof(text));
  return text != nullptr ? text : "(null)";
}

TEST(PowerDescriptor, LoadedHmiHasTheDescriptorLayout) {
  static_assert(sizeof(void*) == 4, "the descriptor layout is that of the 32-bit build");
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  // The symbol's address is the descriptor itself, not a pointer to it.
  const auto* hmi = static_cast<const unsigned char*>(dlsym(library.handle, "HMI"));
  ASSERT_NE(hmi, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hmi) % 4, 0U);

  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hmi), 4), "TMWH");
  // The same four bytes read as a number. 'T', 0x54, lies at the lowest address and so becomes the
  // low byte on a little-endian machine.
  EXPECT_EQ(word(hmi, 0), 0x48574D54U);
  // Two 16-bit versions share one word, low byte first: bytes 01 00 give 1.
  EXPECT_EQ(hmi[4] | hmi[5] << 8, 1) << "module_version";
  EXPECT_EQ(hmi[6] | hmi[7] << 8, 0) << "platform_version";
  EXPECT_EQ(text_at(hmi, 8), "power");
  EXPECT_EQ(text_at(hmi, 12), "Emulator Power HAL");
  EXPECT_EQ(text_at(hmi, 16), "Brennisk");
  const uint32_t methods = word(hmi, 20);
  ASSERT_NE(methods, 0U);
  // The word is the table's address in this process.
  EXPECT_EQ(word(reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(methods)), 0),  // NOLINT
            0U)
      << "the open operation is null";
  EXPECT_EQ(word(hmi, 24), 0U) << "library_handle";
  // The 25 words from 28 to 124, up to the first operation at 128.
  for (std::size_t offset = 28; offset < 128; offset += 4) {
    EXPECT_EQ(word(hmi, offset), 0U) << "reserved word at " << offset;
  }
  EXPECT_NE(word(hmi, 128), 0U) << "init";
  EXPECT_NE(word(hmi, 132), 0U) << "set_interactive";
  // Two non-null words could still be one function entered twice.
  EXPECT_NE(word(hmi, 128), word(hmi, 132));
  // The five words from 136 to 152. The last ends at 156, the size the symbol is checked against
  // below.
  for (std::size_t offset = 136; offset < 156; offset += 4) {
    EXPECT_EQ(word(hmi, offset), 0U) << "further operation at " << offset;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(hmi, &info), 0);
  EXPECT_STREQ(info.dli_sname, "HMI");
  // dladdr gives the name alone; the size has to come from the symbol's own entry in the ELF
  // table. 156 bytes are 39 words of four.
  ElfW(Sym)* symbol = nullptr;
  ASSERT_NE(dladdr1(hmi, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT), 0);
  EXPECT_EQ(symbol->st_size, 156U);
}

// The names the module defines (or, with `undefined`, imports) in its
// dynamic symbol table, read from the built file as the dynamic loader
// would see them.
std::vector<std::string> dynamic_symbols(const std::string& path, bool undefined = false) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  Elf32_Ehdr header{};
  // A file that cannot be opened reads as empty and ends here too. The empty list then fails the
  // tests that expect names in it.
  if (image.size() < sizeof(header)) {
    return names;
  }
  std::memcpy(&header, image.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32) {
    return names;
  }
  // Copies the section header at the given index. The step is the entry size the file states, not
  // sizeof.
  auto section = [&](std::size_t index) {
    Elf32_Shdr entry{};
    std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize, sizeof(entry));
    return entry;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf32_Shdr table = section(i);
    if (table.sh_type != SHT_DYNSYM) {
      continue;
    }
    // For a dynamic symbol table, sh_link is the index of the section that holds its names.
    const Elf32_Shdr strings = section(table.sh_link);
    for (std::size_t offset = table.sh_offset; offset + sizeof(Elf32_Sym) <= table.sh_offset + table.sh_size;
         offset += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol{};
      std::memcpy(&symbol, image.data() + offset, sizeof(symbol));
      // The first comparison picks imports or definitions according to `undefined`. A zero st_name
      // means no name, as in the empty entry that opens a symbol table, and local symbols are not
      // visible to other modules.
      if ((symbol.st_shndx == SHN_UNDEF) == undefined && symbol.st_name != 0 &&
          ELF32_ST_BIND(symbol.st_info) != STB_LOCAL) {
        names.emplace_back(image.data() + strings.sh_offset + symbol.st_name);
      }
    }
  }
  return names;
}

// The sanitizers add symbols of their own to the module, so the next two
// hold for the ordinary build only.
TEST(PowerDescriptor, ModuleExportsHmiAlone) {
#if defined(ORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime adds symbols to the module";
#endif
  EXPECT_THAT(dynamic_symbols(POWER_MODULE), ::testing::ElementsAre("HMI"));
}

TEST(PowerDescriptor, ModuleImportsOnlyTheCallsItMakes) {
#if defined(ORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtime adds symbols to the module";
#endif
  const auto imports = dynamic_symbols(POWER_MODULE, true);
  using ::testing::Contains;
  for (const char* call : {"read", "write", "close", "socket_local_client", "__orvane_log_print"}) {
    EXPECT_THAT(imports, Contains(call));
  }
  // open, fortified.
  EXPECT_THAT(imports, Contains("__open_2"));
  // These are ruled out by name; an import in neither list passes.
  for (const char* unused : {"ioctl", "poll", "usleep", "property_get"}) {
    EXPECT_THAT(imports, ::testing::Not(Contains(unused)));
  }
}

// Before init the module holds no channel: a command that comes too early is
// written nowhere, not even on descriptor 0, and logged once.
TEST(PowerDescriptor, CommandBeforeInitWritesNothingAndIsLogged) {
  char log_path[] = "/tmp/orvane-log.XXXXXX";
  // mkstemp writes the chosen name over the X's, so the path has to be a writable array.
  const int log = mkstemp(log_path);
  ASSERT_GE(log, 0);
  (void)close(log);
  ASSERT_EQ(setenv("ORVANE_LOG_FILE", log_path, 1), 0);
  int channel[2];
  // Non-blocking, so that reading the empty pipe below fails at once and does not hang.
  ASSERT_EQ(pipe2(channel, O_NONBLOCK), 0);
  const int saved_stdin = dup(0);
  // Descriptor 0 now leads into the pipe. A module that took a zeroed variable for an open channel
  // would be caught writing there.
  ASSERT_EQ(dup2(channel[1], 0), 0);

  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  auto* hmi = static_cast<unsigned char*>(dlsym(library.handle, "HMI"));
  ASSERT_NE(hmi, nullptr);
  void (*set_interactive)(void*, int) = nullptr;
  // Takes set_interactive from its place in the descriptor, as a caller of the module would. The
  // entry at 128, init, is deliberately not called.
  std::memcpy(&set_interactive, hmi + 132, sizeof(set_interactive));
  set_interactive(hmi, 1);

  (void)dup2(saved_stdin, 0);
  (void)close(saved_stdin);
  char byte = 0;
  // channel[1] is still open, so an empty pipe gives -1 with EAGAIN; with no writer left it would
  // give 0.
  EXPECT_EQ(read(channel[0], &byte, 1), -1) << "descriptor 0 got a frame";
  EXPECT_EQ(errno, EAGAIN);
  (void)close(channel[0]);
  (void)close(channel[1]);
  std::ifstream in(log_path);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  (void)unlink(log_path);
  // Compares the end alone, leaving open what the line begins with. The count of newlines below
  // then shows that it is the whole log.
  EXPECT_THAT(logged,
              ::testing::EndsWith(" E emulator PowerHAL: Error sending power command to qemud hw-control service\n"));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

}  // namespace
