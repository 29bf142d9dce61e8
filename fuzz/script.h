// A scripted guest environment driven by a fuzzer's input: each read and
// write of a channel takes its outcome from the next input bytes, so the
// fuzzer chooses what the host sends, in what pieces, and which calls are
// interrupted, cut short or fail. Every outcome obeys the rules of the real
// calls (never more bytes than asked, -1 with errno), so whatever the code
// under test does with them, it could meet on a real device.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Input bytes not yet used. Once they run out, reads see the end of the
// stream and writes fail.
struct Script {
  const uint8_t* data = nullptr;
  std::size_t size = 0;

  bool empty() const { return size == 0; }
  uint8_t next() {
    if (size == 0) {
      return 0;
    }
    --size;
    return *data++;
  }
};

void start(const uint8_t* data, std::size_t size);
Script& script();

// A read of at most `count` bytes into `buf`, as the next input bytes
// decide: the bytes read, 0 for a zero-byte result or once the input has run
// out (the end of the stream), or -1 with errno EINTR or `error`.
ssize_t scripted_read(void* buf, std::size_t count, int error);
// A write of `count` bytes: how many the channel takes, 0, or -1 with errno
// EINTR, or EPIPE when it fails or the input has run out (`failed` is then
// set).
ssize_t scripted_write(std::size_t count, bool& failed);

// Stops the fuzzer with a crash report when an invariant does not hold.
[[noreturn]] void violated(const char* what);
inline void require(bool holds, const char* what) {
  if (!holds) {
    violated(what);
  }
}

}  // namespace fuzz
