#include <array>
#include <cstdio>
#include <cstring>

#include "pipe/pipe.h"
#include "pipe/platform.h"
#include "power/power_module.h"

namespace {

// Four hexadecimal digits hold the length of a frame's payload.
constexpr std::size_t kMaxCommand = 0xffff;

void log_send_error() {
  (void)__orvane_log_print(ORVANE_LOG_ERROR, "emulator PowerHAL",
                           "Error sending power command to qemud hw-control service\n");
}

}  // namespace

void hw_control_send(int fd, const char* command) {
  const std::size_t length = std::strlen(command);
  if (length == 0) {
    return;
  }
  if (length > kMaxCommand) {
    // No header could tell its length; a frame with a wrong one would
    // throw the host's parser out of step.
    log_send_error();
    return;
  }
  std::array<char, 5> header{};
  (void)std::snprintf(header.data(), header.size(), "%04x", static_cast<unsigned>(length & kMaxCommand));
  // The descriptor is not tested first: -1 fails in the write like any bad one.
  if (!write_all(fd, header.data(), 4) || !write_all(fd, command, static_cast<unsigned>(length))) {
    log_send_error();
  }
}

void power_qemu_set_interactive(power_module* /*module*/, int interactive) {
  const int fd = s_hw_control_fd;
  hw_control_send(fd, interactive != 0 ? "power:screen_state:wake" : "power:screen_state:standby");
}
