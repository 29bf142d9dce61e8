#include "seedwell/reply_stream.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "pipe/retry.h"
#include "pipe/syscalls.h"

namespace {

constexpr int kTailWaitMs = 500;
constexpr int kMaxTailReads = 32;
constexpr int kQuietMs = 100;
constexpr int kMaxDrainReads = 32;

// Dropped bytes go here, a read at a time.
constexpr std::size_t kSinkSize = 4096;

// One read of whatever has arrived, repeated only when interrupted.
ssize_t read_some(int fd, void* buf, std::size_t count) {
  return retry_on_eintr([=] { return sys_read(fd, buf, count); });
}

}  // namespace

int wait_for_bytes(int fd, int timeout_ms) {
  return retry_on_eintr([=] { return sys_poll_readable(fd, timeout_ms); });
}

bool discard_reply_tail(int fd, uint32_t count) {
  std::array<uint8_t, kSinkSize> sink{};
  for (int reads = 0; count > 0; ++reads) {
    if (reads == kMaxTailReads || wait_for_bytes(fd, kTailWaitMs) != 1) {
      return false;
    }
    const ssize_t got = read_some(fd, sink.data(), std::min<uint32_t>(count, sink.size()));
    if (got <= 0) {
      return false;
    }
    count -= static_cast<uint32_t>(got);
  }
  return true;
}

bool drain_earlier_reply(int fd) {
  std::array<uint8_t, kSinkSize> sink{};
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    const int ready = wait_for_bytes(fd, kQuietMs);
    if (ready <= 0) {
      return ready == 0;
    }
    const ssize_t got = read_some(fd, sink.data(), sink.size());
    if (got <= 0) {
      return got == 0;
    }
  }
  return false;
}
