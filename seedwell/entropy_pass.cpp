#include "entropy_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "pipe/pipe.h"
#include "pipe/platform.h"
#include "pipe/syscalls.h"

int s_QemuMiscPipe = -1;

namespace {

constexpr const char* kTag = "seedwell";
constexpr const char* kService = "QemuMiscPipe";
constexpr const char* kRandomDevice = "/dev/random";

// Laid over the start of the record before any host byte arrives, so a
// missing or short reply leaves known bytes rather than stack contents.
constexpr char kFiller[] = "seedwell filler: these bytes stand where the host's random bytes did not arrive..........";
static_assert(sizeof(kFiller) == 90, "89 characters and the terminating zero");

constexpr std::array<char, 15> kRequest{"get_random=512"};
static_assert(kRequest.back() == '\0');

// A reply this long cannot answer a 512-byte request: such a length word
// was read from a stream that has lost its framing, where waiting for that
// many bytes would hold the pass forever. Tails up to this are discarded.
constexpr uint32_t kMaxReplyLength = 65536;

// How long a pass waits for a reply to a request that did not go out whole.
// Such a host may still be waiting for the rest of the request, and would
// otherwise hold the pass, and with it the schedule, for good.
constexpr int kUnsentRequestReplyWaitMs = 1000;

// True when the channel has something to read (or has ended) within the
// wait; also when the wait itself fails, so the reads go ahead as usual.
bool reply_arrives(int fd) {
  int ready = 0;
  do {
    ready = sys_poll_readable(fd, kUnsentRequestReplyWaitMs);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Reads and drops `count` bytes, so that an over-long reply does not spill
// into the next pass's reply. Stops at the first failure.
void discard_reply_tail(int fd, uint32_t count) {
  std::array<uint8_t, 64> sink{};
  while (count > 0) {
    const auto chunk = static_cast<unsigned>(std::min<uint32_t>(count, sink.size()));
    if (!read_all(fd, sink.data(), chunk)) {
      return;
    }
    count -= chunk;
  }
}

// Runs one request and reply on the held connection, filling `request.buf`
// from its start. Returns how many reply bytes arrived in full: the length
// word and its payload (at most kPoolBufSize), or 0 when either fell short.
uint32_t exchange(int fd, pool_request& request) {
  uint32_t length = kRequest.size();
  const bool length_sent = write_all(fd, &length, sizeof(length));
  const bool text_sent = write_all(fd, kRequest.data(), kRequest.size());
  if (!(length_sent && text_sent) && !reply_arrives(fd)) {
    return 0;
  }
  // A length read that stops early leaves a mix of the request length and
  // the reply's low-order bytes; the payload read below asks for that many.
  const bool have_length = read_all(fd, &length, sizeof(length));
  const uint32_t taken = std::min<uint32_t>(length, kPoolBufSize);
  const bool have_payload = read_all(fd, request.buf, taken);
  if (!have_payload) {
    return 0;
  }
  if (length > taken && length <= kMaxReplyLength) {
    discard_reply_tail(fd, length - taken);
  }
  return have_length ? taken : 0;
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
  // Credit only bytes that the host delivered whole: the filler and the
  // zeroed tail carry no entropy.
  request.entropy_count = static_cast<int32_t>(arrived * 8);

  int fd = 0;
  do {
    fd = sys_open(kRandomDevice, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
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
