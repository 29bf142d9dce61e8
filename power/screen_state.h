// The power module's screen-state operation. Internal to the module.
#pragma once

#include "power/power_module.h"

// Sends "power:screen_state:wake" (interactive non-zero) or
// "power:screen_state:standby" on the hw-control channel.
void power_qemu_set_interactive(power_module* module, int interactive);
