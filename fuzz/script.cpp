/*
 * Turns the fuzzer's input into the results of simulated reads and writes. start points the one
 * shared script at a new input, and each transfer spends a control byte on its outcome. A read
 * that delivers data then takes its payload from the same bytes, while a write spends nothing
 * more.
 */
#include "fuzz/script.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {
Script s_script;
}  // namespace

void start(const uint8_t* data, std::size_t size) { s_script = Script{data, size}; }
Script& script() { return s_script; }

namespace {

// How one read or write goes, chosen by the next input byte.
enum class Outcome { Interrupted, Failed, Nothing, Piece, Ended };

Outcome transfer(std::size_t count, std::size_t& piece) {
  piece = 0;
  if (s_script.empty()) {
    return Outcome::Ended;
  }
  const uint8_t control = s_script.next();
  switch (control & 0x7) {
    case 0:
      return Outcome::Interrupted;
    case 1:
      return Outcome::Failed;
    case 2:
      return Outcome::Nothing;
    case 7:
      // Whole transfers are the common case on a real channel.
      piece = count;
      return Outcome::Piece;
    default:
      // The control byte's upper five bits choose a piece of 1 to 32 bytes, capped at count: 0x2b
      // has low bits 3 and upper bits 5, so it moves 6.
      piece = std::min<std::size_t>(count, static_cast<std::size_t>(control >> 3) + 1);
      return Outcome::Piece;
  }
}

}  // namespace

ssize_t scripted_read(void* buf, std::size_t count, int error) {
  std::size_t piece = 0;
  switch (transfer(count, piece)) {
    case Outcome::Interrupted:
      errno = EINTR;
      return -1;
    case Outcome::Failed:
      errno = error;
      return -1;
    case Outcome::Nothing:
    case Outcome::Ended:
      return 0;
    case Outcome::Piece:
      break;
  }
  // The control byte may have been the input's last, so n can be 0, which the caller sees as end
  // of stream.
  const std::size_t n = std::min(piece, s_script.size);
  std::memcpy(buf, s_script.data, n);
  s_script.data += n;
  s_script.size -= n;
  return static_cast<ssize_t>(n);
}

ssize_t scripted_write(std::size_t count, bool& failed) {
  std::size_t piece = 0;
  switch (transfer(count, piece)) {
    case Outcome::Interrupted:
      errno = EINTR;
      return -1;
    case Outcome::Failed:
    case Outcome::Ended:
      errno = EPIPE;
      failed = true;
      return -1;
    case Outcome::Nothing:
      return 0;
    case Outcome::Piece:
      break;
  }
  return static_cast<ssize_t>(piece);
}

void violated(const char* what) {
  (void)std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace fuzz
