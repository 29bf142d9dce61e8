// The descriptor as the platform's loader sees it: the bytes of HMI in the
// real, loaded power.tarrow.so.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>

namespace {

struct Library {
  void* handle = dlopen(POWER_MODULE, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) {
      (void)dlclose(handle);
    }
  }
};

uint32_t word(const unsigned char* bytes, std::size_t offset) {
  uint32_t value = 0;
  std::memcpy(&value, bytes + offset, 4);
  return value;
}

std::string text_at(const unsigned char* bytes, std::size_t offset) {
  const char* text = nullptr;
  std::memcpy(&text, bytes + offset, sizeof(text));
  return text != nullptr ? text : "(null)";
}

TEST(PowerDescriptor, LoadedHmiHasTheDescriptorLayout) {
  static_assert(sizeof(void*) == 4, "the descriptor layout is that of the 32-bit build");
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  const auto* hmi = static_cast<const unsigned char*>(dlsym(library.handle, "HMI"));
  ASSERT_NE(hmi, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hmi) % 4, 0U);

  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hmi), 4), "TMWH");
  EXPECT_EQ(word(hmi, 0), 0x48574D54U);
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
  for (std::size_t offset = 28; offset < 128; offset += 4) {
    EXPECT_EQ(word(hmi, offset), 0U) << "reserved word at " << offset;
  }
  EXPECT_NE(word(hmi, 128), 0U) << "init";
  EXPECT_NE(word(hmi, 132), 0U) << "set_interactive";
  EXPECT_NE(word(hmi, 128), word(hmi, 132));
  for (std::size_t offset = 136; offset < 156; offset += 4) {
    EXPECT_EQ(word(hmi, offset), 0U) << "further operation at " << offset;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(hmi, &info), 0);
  EXPECT_STREQ(info.dli_sname, "HMI");
  ElfW(Sym)* symbol = nullptr;
  ASSERT_NE(dladdr1(hmi, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT), 0);
  EXPECT_EQ(symbol->st_size, 156U);
}

}  // namespace
