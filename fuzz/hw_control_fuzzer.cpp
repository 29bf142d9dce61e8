// Feeds the power module's qemud path arbitrary answers in arbitrary pieces,
// and its command frames arbitrary write outcomes: the pipe device is absent,
// so init goes to the socket, sends the service name and reads the answer
// from the input; then each input byte left picks a screen state to send.
//
// Checked: init keeps the socket exactly when the two answer bytes were "OK",
// closes it otherwise and leaves -1; only the two answer bytes are read; the
// name goes out as its 10 bytes; every frame's bytes go out in order, header
// first, and a frame stops at its first failed write; one log line per
// failed command and per failed init, none otherwise.

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fuzz/script.h"
#include "pipe/platform.h"
#include "pipe/syscalls.h"
#include "power/hw_control.h"
#include "power/power_module.h"
#include "power/screen_state.h"

namespace {

constexpr int kSocket = 11;
bool s_socket_open = false;
std::string s_answer;   // the bytes init read
std::string s_sent;     // the bytes the channel took, in order
bool s_failed = false;  // a write of the current command failed
int s_logs = 0;

}  // namespace

int sys_open(const char* /*path*/, int /*flags*/) {
  errno = ENOENT;
  return -1;
}

ssize_t sys_read(int fd, void* buf, size_t count) {
  fuzz::require(fd == kSocket && s_socket_open, "reads come from the open socket");
  const ssize_t got = fuzz::scripted_read(buf, count, ECONNRESET);
  if (got > 0) {
    s_answer.append(static_cast<const char*>(buf), static_cast<std::size_t>(got));
  }
  fuzz::require(s_answer.size() <= 2, "only the two answer bytes are read");
  return got;
}

ssize_t sys_write(int fd, const void* buf, size_t count) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  fuzz::require(fd == kSocket && s_socket_open, "writes go to the open socket");
  fuzz::require(!s_failed, "no write after a failed one in the same command");
  const ssize_t taken = fuzz::scripted_write(count, s_failed);
  if (taken > 0) {
    s_sent.append(static_cast<const char*>(buf), static_cast<std::size_t>(taken));
  }
  return taken;
}

int sys_close(int fd) {
  fuzz::require(fd == kSocket && s_socket_open, "only the open socket is closed");
  s_socket_open = false;
  return 0;
}

int sys_ioctl(int /*fd*/, unsigned long /*request*/, void* /*arg*/) { return -1; }
int sys_usleep(useconds_t /*usec*/) { return 0; }

extern "C" {
int __orvane_log_print(int /*prio*/, const char* /*tag*/, const char* /*fmt*/, ...) {
  ++s_logs;
  return 1;
}
int property_get(const char* /*key*/, char* value, const char* /*default_value*/) {
  value[0] = '\0';
  return 0;
}
int socket_local_client(const char* name, int namespace_id, int type) {
  fuzz::require(std::strcmp(name, "qemud") == 0 && namespace_id == 1 && type == SOCK_STREAM, "qemud socket");
  fuzz::require(!s_socket_open, "one socket at a time");
  s_socket_open = true;
  return kSocket;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::start(data, size);
  s_socket_open = false;
  s_answer.clear();
  s_sent.clear();
  s_failed = false;
  s_logs = 0;

  power_qemu_init(&HMI);
  const bool accepted = s_answer == "OK";
  fuzz::require(accepted == (s_hw_control_fd == kSocket), "the socket is kept exactly after \"OK\"");
  fuzz::require(accepted ? s_socket_open : (!s_socket_open && s_hw_control_fd == -1), "a refused socket is closed");
  fuzz::require(s_logs == (accepted ? 0 : 1), "one log line for a failed init");
  fuzz::require(s_sent.size() <= 10 && std::string("hw-control").compare(0, s_sent.size(), s_sent) == 0,
                "the name goes out as its bytes");
  fuzz::require(!accepted || s_sent == "hw-control", "the whole name went out before the answer");

  // Each byte left picks a state and, through the bytes after it, how the
  // frame's writes go.
  for (int command = 0; command < 8 && !fuzz::script().empty(); ++command) {
    const int flag = static_cast<int>(fuzz::script().next()) - 128;
    const std::string frame = flag != 0 ? "0017power:screen_state:wake" : "001apower:screen_state:standby";
    s_sent.clear();
    s_failed = false;
    const int logs_before = s_logs;
    power_qemu_set_interactive(nullptr, flag);
    const bool whole = s_sent == frame;
    fuzz::require(frame.compare(0, s_sent.size(), s_sent) == 0, "a frame's bytes go out in order");
    fuzz::require(s_logs - logs_before == (whole ? 0 : 1), "one log line exactly for a failed command");
  }
  return 0;
}
}
