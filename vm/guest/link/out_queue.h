// Bytes waiting to go out on a non-blocking descriptor: the pipe and qemud
// ports' frames for the host, and the bytes from the host for each qemud
// client. The loop appends, and flushes what the descriptor takes, never
// waiting for it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

namespace guest_link {

struct OutQueue {
  std::string bytes;  // from `sent` on, not yet taken
  std::size_t sent = 0;
};

inline std::size_t unsent(const OutQueue& queue) { return queue.bytes.size() - queue.sent; }

inline void append(OutQueue& queue, std::span<const char> more) { queue.bytes.append(more.data(), more.size()); }

inline void clear(OutQueue& queue) {
  queue.bytes.clear();
  queue.sent = 0;
}

// Gives the descriptor what it takes now through `put` (a write or a
// send, with read()'s results): false when it failed other than for want of
// room (EAGAIN) or a signal, or took nothing.
template <typename Put>
bool flush(OutQueue& queue, Put put) {
  while (unsent(queue) > 0) {
    const ssize_t n = put(queue.bytes.data() + queue.sent, unsent(queue));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      break;
    }
    if (n <= 0) {
      return false;
    }
    queue.sent += static_cast<std::size_t>(n);
  }
  // What went out is dropped once it is most of the buffer, so that the
  // queue neither grows for good nor moves its bytes on every write.
  if (queue.sent == queue.bytes.size() || queue.sent > queue.bytes.size() / 2) {
    queue.bytes.erase(0, queue.sent);
    queue.sent = 0;
  }
  return true;
}

}  // namespace guest_link
