// The tools' full-transfer calls: the host simulator, the sandbox, the
// stand-in programs, the fault sweep's runner in the guest, the benchmark's
// clients and the tests move whole buffers with these. (The deliverables have their own pair,
// write_all and read_all in pipe/pipe.h, with the platform's contract.)
//
// Each moves `size` bytes, repeating interrupted and partial transfers, and
// gives how many bytes moved: `size` when all of them did, fewer when the
// descriptor failed (errno says why), took nothing, or, for a read, ended
// first. So a caller that needs them all compares with `size`, and one that
// gives up on the stream still knows how far it got.
//  - send_whole: to a socket, never raising SIGPIPE;
//  - send_whole_by: the same with a deadline for the whole of it, however
//    the peer takes the bytes (a peer that takes one byte at a time does not
//    restart the clock, as it would under SO_SNDTIMEO); ETIMEDOUT past it.
//    It reads its clock and waits for room through SendWaits, so that a
//    test can run a deadline on a clock of its own;
//  - write_whole: to any other descriptor (a file, a pipe, a device);
//  - read_whole: from any descriptor.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace tools {

// What a send with a deadline waits on: the clock it reads and the wait for
// room at the peer. The tools use the steady clock and poll(); a test gives
// its own, and tells a deadline of 5 s from one of 60 without waiting for
// either.
class SendWaits {
 public:
  SendWaits() = default;
  virtual ~SendWaits() = default;
  SendWaits(const SendWaits&) = delete;
  SendWaits& operator=(const SendWaits&) = delete;
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  // Waits up to `left` for room to send on `fd`; false when the wait failed.
  virtual bool for_room(int fd, std::chrono::milliseconds left) const {
    pollfd room{fd, POLLOUT, 0};
    return poll(&room, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR;
  }
};

inline const SendWaits& steady_waits() {
  static const SendWaits waits;
  return waits;
}

// The loop all three share: `move(position, left)` makes one transfer.
template <typename Move>
std::size_t transfer_whole(std::size_t size, Move move) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = move(done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

inline std::size_t send_whole(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  return transfer_whole(size,
                        [&](std::size_t at, std::size_t left) { return send(fd, bytes + at, left, MSG_NOSIGNAL); });
}

inline std::size_t send_whole_by(int fd, const void* data, std::size_t size,
                                 std::chrono::steady_clock::time_point deadline,
                                 const SendWaits& waits = steady_waits()) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - waits.now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      break;
    }
    if (!waits.for_room(fd, left)) {
      break;
    }
  }
  return done;
}

inline std::size_t write_whole(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  return transfer_whole(size, [&](std::size_t at, std::size_t left) { return write(fd, bytes + at, left); });
}

inline std::size_t read_whole(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  return transfer_whole(size, [&](std::size_t at, std::size_t left) { return read(fd, bytes + at, left); });
}

}  // namespace tools
