// The tools' full-transfer pair: the host simulator, the sandbox, the
// guest's link, the stand-in programs and the tests move whole buffers
// with these. (The deliverables have their own pair, write_all and
// read_all in pipe/pipe.h, with the platform's contract.)
//
// Both move exactly `size` bytes over a descriptor of any kind, repeating
// interrupted and partial transfers, and give true or false:
//  - transfer_out: false on an error or a transfer that takes nothing; on a
//    socket it never raises SIGPIPE.
//  - transfer_in: false on an error or when the stream ends first.
// After false, how much moved is unknown: the caller gives up on the stream.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tools {

// The loop both share: `move(position, left)` makes one transfer.
template <typename Move>
bool transfer_whole(std::size_t size, Move move) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = move(done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool transfer_out(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  bool socket = true;
  return transfer_whole(size, [&](std::size_t at, std::size_t left) {
    if (socket) {
      const ssize_t n = send(fd, bytes + at, left, MSG_NOSIGNAL);
      if (n >= 0 || errno != ENOTSOCK) {
        return n;
      }
      socket = false;
    }
    return write(fd, bytes + at, left);
  });
}

inline bool transfer_in(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  return transfer_whole(size, [&](std::size_t at, std::size_t left) { return read(fd, bytes + at, left); });
}

}  // namespace tools
