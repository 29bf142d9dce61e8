/*
 * Opens a channel by writing the service's name to the pipe device, and moves exact byte counts
 * over it. pipe_service_connect relies on write_all to send the whole connect text, and closes the
 * descriptor if that fails. The system calls that may be interrupted go through retry_on_eintr, so
 * the loops here see only progress, the end or a real error.
 */
#include "pipe/pipe.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "pipe/retry.h"
#include "pipe/syscalls.h"

namespace {

constexpr const char* kPipeDevice = "/dev/qemu_pipe";
constexpr const char* kPipeDeviceFallback = "/dev/brindle_pipe";

// Opens `path` read-write and blocking, repeating opens interrupted by EINTR.
int open_device(const char* path) {
  return retry_on_eintr([path] { return sys_open(path, O_RDWR); });
}

}  // namespace

int pipe_service_connect(const char* service_name) {
  if (service_name[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::array<char, kServiceTextSize> connect_text{};
  // The prefix takes 5 bytes and the zero 1, so a name of up to 250 characters fits whole.
  const int formatted = std::snprintf(connect_text.data(), connect_text.size(), "pipe:%s", service_name);
  // A longer text was cut to fit; send what the buffer holds.
  const unsigned text_length = formatted < static_cast<int>(connect_text.size())
                                   ? static_cast<unsigned>(formatted)
                                   : static_cast<unsigned>(connect_text.size() - 1);

  int fd = open_device(kPipeDevice);
  // Only a missing device leads to the fallback; any other failure, such as a denied permission,
  // is returned as it is.
  if (fd < 0 && errno == ENOENT) {
    fd = open_device(kPipeDeviceFallback);
  }
  if (fd < 0) {
    return -1;
  }
  // The zero byte is sent as well: the name "abc" makes 8 characters and 9 bytes.
  if (!write_all(fd, connect_text.data(), text_length + 1)) {
    (void)sys_close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const void* data, unsigned count) {
  const auto* position = static_cast<const char*>(data);
  unsigned remaining = count;
  unsigned zero_writes = 0;
  while (remaining > 0) {
    const ssize_t written = retry_on_eintr([&] { return sys_write(fd, position, remaining); });
    if (written < 0) {
      return false;
    }
    if (written == 0) {
      if (++zero_writes == kMaxZeroWrites) {
        return false;
      }
      continue;
    }
    // Only zero writes in a row count, so a slow device that still makes progress is not given up.
    zero_writes = 0;
    position += written;
    remaining -= static_cast<unsigned>(written);
  }
  return true;
}

bool read_all(int fd, void* buf, unsigned count) {
  auto* position = static_cast<char*>(buf);
  unsigned remaining = count;
  while (remaining > 0) {
    const ssize_t got = retry_on_eintr([&] { return sys_read(fd, position, remaining); });
    // 0 is the end of the stream, which is a failure here because bytes are still owed.
    if (got <= 0) {
      return false;
    }
    position += got;
    remaining -= static_cast<unsigned>(got);
  }
  return true;
}
