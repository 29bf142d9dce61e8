// The power module descriptor that the platform's hardware-module loader
// finds under the symbol HMI, laid out as the platform's 32-bit x86 ABI has
// it: the module's whole interface with the platform. What the module does
// inside is in hw_control.h and screen_state.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The module's method table: one entry, the open operation, which this
// module does not offer.
struct hw_module_methods {
  void (*open)();
};

struct power_module {
  uint32_t tag;
  uint16_t module_version;
  uint16_t platform_version;
  const char* id;
  const char* name;
  const char* author;
  hw_module_methods* methods;
  void* library_handle;
  uintptr_t reserved[25];
  void (*init)(power_module* module);
  void (*set_interactive)(power_module* module, int interactive);
  void (*further_operations[5])();
};

// "TMWH" in the descriptor's first four bytes, read as a little-endian word.
inline constexpr uint32_t kHardwareModuleTag = 0x48574D54;

#if defined(__i386__)
static_assert(sizeof(power_module) == 156);
static_assert(alignof(power_module) == 4);
static_assert(offsetof(power_module, module_version) == 4);
static_assert(offsetof(power_module, platform_version) == 6);
static_assert(offsetof(power_module, id) == 8);
static_assert(offsetof(power_module, name) == 12);
static_assert(offsetof(power_module, author) == 16);
static_assert(offsetof(power_module, methods) == 20);
static_assert(offsetof(power_module, library_handle) == 24);
static_assert(offsetof(power_module, reserved) == 28);
static_assert(offsetof(power_module, init) == 128);
static_assert(offsetof(power_module, set_interactive) == 132);
static_assert(offsetof(power_module, further_operations) == 136);
#endif

// The module descriptor, the library's one exported symbol.
extern "C" power_module HMI;
