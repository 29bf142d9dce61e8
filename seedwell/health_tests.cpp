#include "health_tests.h"

namespace {

bool passes_repetition_count(std::span<const uint8_t> bytes) {
  unsigned run = 0;
  uint8_t previous = 0;
  for (const uint8_t byte : bytes) {
    run = run > 0 && byte == previous ? run + 1 : 1;
    if (run >= kRepetitionCutoff) {
      return false;
    }
    previous = byte;
  }
  return true;
}

bool passes_adaptive_proportion(std::span<const uint8_t> window) {
  unsigned seen = 0;
  for (const uint8_t byte : window) {
    seen += byte == window.front() ? 1 : 0;
    if (seen >= kProportionCutoff) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool passes_health_tests(std::span<const uint8_t> bytes) {
  return bytes.size() <= kProportionWindow && passes_repetition_count(bytes) && passes_adaptive_proportion(bytes);
}
