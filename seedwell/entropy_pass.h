// One seeding pass of seedwell: fetch random bytes from the emulator host's
// "QemuMiscPipe" service and hand them to the kernel's input pool.
#pragma once

#include <linux/random.h>

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kPoolBufSize = 512;

// Linux's rand_pool_info header followed by a fixed data area, so the whole
// record lives on the stack.
struct pool_request {
  int32_t entropy_count;
  int32_t buf_size;
  uint8_t buf[kPoolBufSize];
};
static_assert(offsetof(pool_request, entropy_count) == 0);
static_assert(offsetof(pool_request, buf_size) == 4);
static_assert(offsetof(pool_request, buf) == 8);
static_assert(sizeof(pool_request) == 520);

// kFiller, the text laid over the record before any host byte arrives.
#include "seedwell/filler.h"

// The kernel's own request number, _IOW('R', 0x03, int[2]).
inline constexpr unsigned long kRndAddEntropy = RNDADDENTROPY;
static_assert(kRndAddEntropy == 0x40085203UL);

// The connection to "QemuMiscPipe", kept for the life of the process once a
// pass has opened it; negative while none is held.
extern int s_QemuMiscPipe;

// Set by a pass that left the stream out of frame (a failed or short length
// or payload read, a length not followed, a tail not discarded, a drain
// that found no quiet): the next pass first drains what the host sent, then
// sends its request.
extern bool s_reply_out_of_frame;

// Runs one pass: connects if no connection is held, runs one request and
// reply, and injects the record into /dev/random. A failed open, a failed
// injection and bytes that fail the health tests are logged; a failed
// exchange is not: its record carries what arrived over the filler,
// uncredited.
void populate_random_devices();
