// What the hostile programs (orvane-hostile-crowd, -flood) and their honest
// clients do with the misc service through the pipe device: bind a channel
// to it, frame a request, and run one whole exchange.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hostile {

// Binds channel `fd` to the misc service.
inline bool connect_misc(int fd) {
  constexpr char kConnect[] = "pipe:QemuMiscPipe";
  return write(fd, kConnect, sizeof(kConnect)) == static_cast<ssize_t>(sizeof(kConnect));
}

// A channel of `device` bound to the misc service; -1 when it cannot be had.
inline int open_misc(const char* device, int flags = 0) {
  const int fd = open(device, O_RDWR | O_CLOEXEC | flags);
  if (fd >= 0 && !connect_misc(fd)) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

// One request of the misc service's at `at`: the length word, then the
// text and its zero byte. Its size.
inline std::size_t request(char* at, const char* text) {
  const auto length = static_cast<std::uint32_t>(std::strlen(text) + 1);
  std::memcpy(at, &length, 4);
  std::memcpy(at + 4, text, length);
  return 4 + length;
}

// One exchange of 256 bytes on a channel of its own, as an honest client
// runs it: whether the whole reply came.
inline bool exchange(const char* device) {
  const int fd = open_misc(device);
  std::array<char, 32> ask{};
  const std::size_t size = request(ask.data(), "get_random=256");
  std::array<char, 4 + 256> reply{};
  std::size_t got = 0;
  bool whole = fd >= 0 && write(fd, ask.data(), size) == static_cast<ssize_t>(size);
  while (whole && got < reply.size()) {
    const ssize_t n = read(fd, reply.data() + got, reply.size() - got);
    whole = n > 0;
    got += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (fd >= 0) {
    (void)close(fd);
  }
  return whole;
}

}  // namespace hostile
