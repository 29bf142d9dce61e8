// The power module's hw-control channel: opening it at init, and sending
// one command frame on it. Internal to the module.
#pragma once

#include "power/power_module.h"

// The hw-control channel: a descriptor, or -1 when none could be opened.
extern int s_hw_control_fd;

// Opens the hw-control channel into s_hw_control_fd; logs when it cannot.
void power_qemu_init(power_module* module);

// Connects to a host service through the pipe device ("qemud:<name>") or
// else the qemud socket and its "OK" answer. Returns the descriptor or -1.
int qemud_service_connect(const char* service_name);

// Writes one command frame: four hex digits of length, then the command.
// Logs when it cannot.
void hw_control_send(int fd, const char* command);
