#include "fuzz/script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {
namespace {
Script s_script;
}  // namespace

void start(const uint8_t* data, std::size_t size) { s_script = Script{data, size}; }
Script& script() { return s_script; }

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
      piece = std::min<std::size_t>(count, static_cast<std::size_t>(control >> 3) + 1);
      return Outcome::Piece;
  }
}

std::size_t take(void* buf, std::size_t piece) {
  const std::size_t n = std::min(piece, s_script.size);
  std::memcpy(buf, s_script.data, n);
  s_script.data += n;
  s_script.size -= n;
  return n;
}

void violated(const char* what) {
  (void)std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace fuzz
