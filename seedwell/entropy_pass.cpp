#include "entropy_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "pipe/pipe.h"
#include "pipe/platform.h"
#include "pipe/retry.h"
#include "pipe/syscalls.h"
#include "seedwell/health_tests.h"

int s_QemuMiscPipe = -1;
bool s_reply_out_of_frame = false;

namespace {

constexpr const char* kTag = "seedwell";
constexpr const char* kService = "QemuMiscPipe";
constexpr const char* kRandomDevice = "/dev/random";

constexpr std::array<char, 15> kRequest{"get_random=512"};
static_assert(kRequest.back() == '\0');

// A reply this long cannot answer a 512-byte request: such a length word
// was read from a stream that has lost its framing, and is not followed.
// Tails up to this are discarded.
constexpr uint32_t kMaxReplyLength = 65536;

// How long a pass waits for a reply to a request that did not go out whole.
// Such a host may still be waiting for the rest of the request, and would
// otherwise hold the pass, and with it the schedule, for good.
constexpr int kUnsentRequestReplyWaitMs = 1000;

// Discarding an over-long reply's tail: each read waits at most this long,
// and at most this many reads are made, so a host that announces bytes it
// does not send holds the pass for at most 16 s.
constexpr int kTailWaitMs = 500;
constexpr int kMaxTailReads = 32;

// Bringing the channel back in frame: what the host has sent is drained
// until the channel stays quiet this long, in at most this many reads, so a
// host that keeps sending holds the pass for at most 3.2 s.
constexpr int kQuietMs = 100;
constexpr int kMaxDrainReads = 32;

// Dropped bytes go here, a read at a time.
constexpr std::size_t kSinkSize = 4096;

constexpr const char* kUncredited = "random bytes from QemuMiscPipe failed the health tests, not credited";

// 1 when the channel has something to read (or has ended) within the wait,
// 0 when the wait ran out, -1 when it failed.
int wait_readable(int fd, int timeout_ms) {
  return retry_on_eintr([=] { return sys_poll_readable(fd, timeout_ms); });
}

// One read of whatever has arrived, repeated only when interrupted.
ssize_t read_some(int fd, void* buf, std::size_t count) {
  return retry_on_eintr([=] { return sys_read(fd, buf, count); });
}

// Reads and drops `count` bytes, so that an over-long reply does not spill
// into the next pass's reply. False when they did not all arrive in time.
bool discard_reply_tail(int fd, uint32_t count) {
  std::array<uint8_t, kSinkSize> sink{};
  for (int reads = 0; count > 0; ++reads) {
    if (reads == kMaxTailReads || wait_readable(fd, kTailWaitMs) != 1) {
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

// Drops whatever the host sent before this pass's request: the rest of a
// reply that an earlier pass did not read in frame. True when the channel
// went quiet (or ended) and the next reply starts in frame.
bool bring_in_frame(int fd) {
  std::array<uint8_t, kSinkSize> sink{};
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    const int ready = wait_readable(fd, kQuietMs);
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

// Runs one request and reply on the held connection, filling `request.buf`
// from its start. Returns how many reply bytes arrived whole and in frame:
// the length word and its payload (at most kPoolBufSize), or 0.
uint32_t exchange(int fd, pool_request& request) {
  const bool in_frame = !s_reply_out_of_frame || bring_in_frame(fd);
  s_reply_out_of_frame = true;

  uint32_t length = kRequest.size();
  const bool length_sent = write_all(fd, &length, sizeof(length));
  const bool text_sent = write_all(fd, kRequest.data(), kRequest.size());
  if (!(length_sent && text_sent) && wait_readable(fd, kUnsentRequestReplyWaitMs) != 1) {
    return 0;
  }
  // A length read that stops early leaves a mix of the request length and
  // the reply's low-order bytes; the payload read below asks for that many.
  const bool have_length = read_all(fd, &length, sizeof(length));
  const uint32_t taken = std::min<uint32_t>(length, kPoolBufSize);
  if (!read_all(fd, request.buf, taken) || !have_length || length > kMaxReplyLength) {
    return 0;
  }
  if (length > taken && !discard_reply_tail(fd, length - taken)) {
    return 0;
  }
  s_reply_out_of_frame = !in_frame;
  return in_frame ? taken : 0;
}

}  // namespace

void populate_random_devices() {
  // Zeroed so that bytes which neither the filler nor the reply set carry
  // nothing from the stack.
  pool_request request{};
  request.buf_size = kPoolBufSize;
  std::memcpy(request.buf, kFiller, sizeof(kFiller));

  uint32_t arrived = 0;
  if (s_QemuMiscPipe < 0) {
    s_QemuMiscPipe = pipe_service_connect(kService);
    if (s_QemuMiscPipe < 0) {
      (void)__orvane_log_print(ORVANE_LOG_ERROR, kTag, "failed to open %s", kService);
    }
  }
  if (s_QemuMiscPipe >= 0) {
    arrived = exchange(s_QemuMiscPipe, request);
  }
  // Credit only bytes that the host delivered whole and that look random:
  // the filler and the zeroed tail carry no entropy. Bytes that fail are
  // mixed in all the same, which does no harm.
  if (arrived > 0 && !passes_health_tests(std::span(request.buf, arrived))) {
    (void)__orvane_log_print(ORVANE_LOG_ERROR, kTag, kUncredited);
    arrived = 0;
  }
  request.entropy_count = static_cast<int32_t>(arrived * 8);

  const int fd = retry_on_eintr([] { return sys_open(kRandomDevice, O_WRONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    (void)__orvane_log_print(ORVANE_LOG_ERROR, kTag, "failed to open /dev/random");
    return;
  }
  if (sys_ioctl(fd, kRndAddEntropy, &request) < 0) {
    (void)__orvane_log_print(ORVANE_LOG_ERROR, kTag, "RNDADDENTROPY error");
  } else {
    (void)__orvane_log_print(ORVANE_LOG_INFO, kTag, "done populating /dev/random");
  }
  (void)sys_close(fd);
}
