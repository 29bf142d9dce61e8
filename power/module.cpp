// The descriptor through which the platform finds and drives this module.
// It is the library's only exported symbol.

#include "power/hw_control.h"
#include "power/power_module.h"
#include "power/screen_state.h"

namespace {

hw_module_methods s_module_methods = {nullptr};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) power_module HMI = {
    .tag = kHardwareModuleTag,
    .module_version = 1,
    .platform_version = 0,
    .id = "power",
    .name = "Emulator Power HAL",
    .author = "Brennisk",
    .methods = &s_module_methods,
    .library_handle = nullptr,
    .reserved = {},
    .init = power_qemu_init,
    .set_interactive = power_qemu_set_interactive,
    .further_operations = {},
};

}  // extern "C"
