// Keeping the misc service's stream in frame: waiting for a reply to begin,
// dropping the tail of one longer than the record, and draining what an
// earlier pass left unread, each bounded in reads and in time. (A reply's
// length and its record's bytes are read as they come, without a bound: a
// host that stops part-way holds that pass.)
#pragma once

#include <cstdint>

// 1 when the channel has something to read (or has ended) within
// `timeout_ms`, 0 when the wait ran out, -1 when it failed. Interrupted
// waits are repeated.
int wait_for_bytes(int fd, int timeout_ms);

// Reads and drops `count` bytes, each read waiting at most 500 ms and at
// most 32 reads in all, so a host that announces bytes it does not send
// holds the pass for at most 16 s. False when they did not all arrive.
bool discard_reply_tail(int fd, uint32_t count);

// Drops whatever the host sent before this pass's request: the rest of a
// reply that an earlier pass did not read in frame. Reads until the channel
// stays quiet for 100 ms, at most 32 times, so a host that keeps sending
// holds the pass for at most 3.2 s. True when the channel went quiet (or
// ended), so the next reply starts in frame.
bool drain_earlier_reply(int fd);
