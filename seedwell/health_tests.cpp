#include "seedwell/health_tests.h"

#include <algorithm>

bool passes_health_tests(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return true;
  }
  if (bytes.size() > kProportionWindow) {
    return false;
  }
  // Both tests in one sweep, without early exits: a test fails once its
  // count reaches the cut-off, so the longest run and the final count of the
  // first byte decide as well as the running counts would.
  unsigned run = 0;
  unsigned longest_run = 0;
  unsigned first_seen = 0;
  uint8_t previous = static_cast<uint8_t>(~bytes.front());
  for (const uint8_t byte : bytes) {
    run = byte == previous ? run + 1 : 1;
    longest_run = std::max(longest_run, run);
    first_seen += byte == bytes.front() ? 1 : 0;
    previous = byte;
  }
  return longest_run < kRepetitionCutoff && first_seen < kProportionCutoff;
}
