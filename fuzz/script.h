// A scripted guest environment driven by a fuzzer's input: each read and
// write of a channel takes its outcome from the next input bytes, so the
// fuzzer chooses what the host sends, in what pieces, and which calls are
// interrupted, cut short or fail. Every outcome obeys the rules of the real
// calls (never more bytes than asked, -1 with errno), so whatever the code
// under test does with them, it could meet on a real device.
#pragma once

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

// How one read or write goes, chosen by the next input byte: interrupted
// (EINTR), failed, zero bytes, or a piece of at most the bytes asked for.
// Ended once the input has run out.
enum class Outcome { Interrupted, Failed, Nothing, Piece, Ended };
Outcome transfer(std::size_t count, std::size_t& piece);
// Copies up to `piece` input bytes to `buf`; gives how many it copied.
std::size_t take(void* buf, std::size_t piece);

// Stops the fuzzer with a crash report when an invariant does not hold.
[[noreturn]] void violated(const char* what);
inline void require(bool holds, const char* what) {
  if (!holds) {
    violated(what);
  }
}

}  // namespace fuzz
