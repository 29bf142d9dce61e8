#include "seedwell/entropy_pass.h"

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
#include "seedwell/reply_stream.h"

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

// How long a pass waits for a reply to begin when its request did not go
// out whole. Such a host may still be waiting for the rest of the request,
// and would otherwise hold the pass, and with it the schedule, for good.
// Once a reply's first byte has come, it is read as any reply is.
constexpr int kUnsentRequestReplyWaitMs = 1000;

constexpr const char* kHealthTestsFailedMessage =
    "random bytes from QemuMiscPipe failed the health tests, not credited";

// What one exchange on the held channel came to.
struct Exchange {
  // Reply bytes laid into the record that arrived whole and in frame: the
  // length word's payload, at most kPoolBufSize, or 0.
  uint32_t arrived = 0;
  // Whether the stream is still in frame, so the next reply starts where a
  // reply starts; when not, the next pass drains the channel first.
  bool in_frame = false;
};

// Runs one request and reply on the held connection, filling `request.buf`
// from its start.
Exchange exchange(int fd, pool_request& request) {
  // Until the channel has been drained, the next bytes may be the rest of
  // an earlier reply: a reply read then is not the host's latest.
  const bool drained = !s_reply_out_of_frame || drain_earlier_reply(fd);

  uint32_t length = kRequest.size();
  const bool length_sent = write_all(fd, &length, sizeof(length));
  const bool text_sent = write_all(fd, kRequest.data(), kRequest.size());
  if (!(length_sent && text_sent) && wait_for_bytes(fd, kUnsentRequestReplyWaitMs) != 1) {
    return {};
  }
  // A length read that stops early leaves a mix of the request length and
  // the reply's low-order bytes; the payload read below asks for that many.
  const bool have_length = read_all(fd, &length, sizeof(length));
  const uint32_t taken = std::min<uint32_t>(length, kPoolBufSize);
  // Every pass reads the payload it was told of, whatever the length's
  // read came to: the bytes that did come land in the record.
  const bool payload_read = read_all(fd, request.buf, taken);
  if (!payload_read || !have_length || length > kMaxReplyLength) {
    return {};
  }
  const uint32_t arrived = drained ? taken : 0;
  if (length > taken && !discard_reply_tail(fd, length - taken)) {
    // The record's bytes came whole; only the stream is out of frame.
    return {arrived, false};
  }
  return {arrived, drained};
}

// The pass's credit policy, in one place: 8 bits for each byte that the
// host delivered whole and in frame, when those bytes pass the health
// tests, and nothing otherwise. The filler and the zeroed tail carry no
// entropy; bytes that fail are mixed in all the same, which does no harm.
int32_t credit_for(const Exchange& outcome, const pool_request& request) {
  if (outcome.arrived == 0) {
    return 0;
  }
  if (!passes_health_tests(std::span(request.buf, outcome.arrived))) {
    (void)__orvane_log_print(ORVANE_LOG_ERROR, kTag, kHealthTestsFailedMessage);
    return 0;
  }
  return static_cast<int32_t>(outcome.arrived * 8);
}

}  // namespace

void populate_random_devices() {
  // Zeroed so that bytes which neither the filler nor the reply set carry
  // nothing from the stack.
  pool_request request{};
  request.buf_size = kPoolBufSize;
  std::memcpy(request.buf, kFiller, sizeof(kFiller));

  Exchange outcome;
  if (s_QemuMiscPipe < 0) {
    s_QemuMiscPipe = pipe_service_connect(kService);
    if (s_QemuMiscPipe < 0) {
      (void)__orvane_log_print(ORVANE_LOG_ERROR, kTag, "failed to open %s", kService);
    }
  }
  if (s_QemuMiscPipe >= 0) {
    outcome = exchange(s_QemuMiscPipe, request);
    s_reply_out_of_frame = !outcome.in_frame;
  }
  request.entropy_count = credit_for(outcome, request);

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
