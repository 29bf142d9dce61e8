/*
 * Maps any non-zero flag to wake; before init the channel is -1, so the send fails and is logged.
 */
#include "power/screen_state.h"

#include "power/hw_control.h"

void power_qemu_set_interactive(power_module* /*module*/, int interactive) {
  const int fd = s_hw_control_fd;
  hw_control_send(fd, interactive != 0 ? "power:screen_state:wake" : "power:screen_state:standby");
}
