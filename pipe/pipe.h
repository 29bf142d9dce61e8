// Host pipe client: channels to named emulator host services on the pipe
// device, and transfers that move an exact number of bytes.
#pragma once

#include <cstddef>

// Text buffers for service names and connect texts, terminating zero included.
inline constexpr std::size_t kServiceTextSize = 256;

// A device that keeps answering writes with 0 bytes is not going to take the
// data; after this many such answers in a row write_all gives up.
inline constexpr unsigned kMaxZeroWrites = 16;

// Opens a new channel on the pipe device and binds it to `service_name` by
// writing "pipe:<name>" and a zero byte. Returns the channel's descriptor,
// which the caller owns, or -1 with nothing left open (errno EINVAL for an
// empty name). Nothing is read from the channel.
int pipe_service_connect(const char* service_name);

// Writes all `count` bytes of `data` to `fd`, repeating calls interrupted by
// EINTR and continuing after short writes. Returns true when every byte was
// written; false on any other error, or when the descriptor keeps taking no
// bytes. Never closes `fd`.
bool write_all(int fd, const void* data, unsigned count);

// Reads exactly `count` bytes from `fd` into `buf`, repeating calls
// interrupted by EINTR. Returns true when all arrived; false on any other
// error or when the stream ends first. After a failure the bytes that did
// arrive are at the start of `buf` and the rest of `buf` is untouched.
// Never closes `fd`.
bool read_all(int fd, void* buf, unsigned count);
