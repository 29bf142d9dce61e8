#include "power/hw_control.h"

#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "pipe/pipe.h"
#include "pipe/platform.h"
#include "pipe/syscalls.h"

// Before init nothing is open: a command issued that early fails and is
// logged, rather than being written on descriptor 0.
int s_hw_control_fd = -1;

int qemud_service_connect(const char* service_name) {
  const auto name_length = static_cast<unsigned>(std::strlen(service_name));
  std::array<char, kServiceTextSize> pipe_name{};
  (void)std::snprintf(pipe_name.data(), pipe_name.size(), "qemud:%s", service_name);

  const int pipe_fd = pipe_service_connect(pipe_name.data());
  if (pipe_fd >= 0) {
    return pipe_fd;
  }

  const int fd = socket_local_client("qemud", ORVANE_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (fd < 0) {
    return -1;
  }
  std::array<char, 2> answer{};
  if (!write_all(fd, service_name, name_length) || !read_all(fd, answer.data(), answer.size()) || answer[0] != 'O' ||
      answer[1] != 'K') {
    (void)sys_close(fd);
    return -1;
  }
  return fd;
}

void power_qemu_init(power_module* /*module*/) {
  s_hw_control_fd = qemud_service_connect("hw-control");
  if (s_hw_control_fd == -1) {
    (void)__orvane_log_print(ORVANE_LOG_ERROR, "emulator PowerHAL", "Error connecting to qemud hw-control service\n");
  }
}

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
  (void)std::snprintf(header.data(), header.size(), "%04x", static_cast<unsigned>(length));
  // The descriptor is not tested first: -1 fails in the write like any bad one.
  if (!write_all(fd, header.data(), 4) || !write_all(fd, command, static_cast<unsigned>(length))) {
    log_send_error();
  }
}
