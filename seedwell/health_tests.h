// Continuous health tests on the host's random bytes, before they are
// credited: the repetition count test and the adaptive proportion test of
// NIST SP 800-90B, section 4.4, run over one reply.
//
// Each byte is claimed to carry 8 bits of entropy. The cut-offs are set for
// a false-alarm probability of 2^-40 per test, the strict end of the range
// the standard recommends, so that bytes from a sound source practically
// never fail; a source that hands out constant or strongly skewed bytes
// fails at once.
#pragma once

#include <cstdint>
#include <span>

// Repetition count test: C = 1 + ceil(40 / 8). Six equal bytes in a row fail.
inline constexpr unsigned kRepetitionCutoff = 6;
// Adaptive proportion test over a window of 512 bytes: C = 1 +
// CRITBINOM(512, 2^-8, 1 - 2^-40). The window's first byte seen 19 times or
// more in the window fails.
inline constexpr unsigned kProportionWindow = 512;
inline constexpr unsigned kProportionCutoff = 19;

// True when `bytes` pass both tests: at most one window of them, since a
// reply is at most 512 bytes; a shorter reply is one partial window. No
// bytes pass; more than a window fail.
bool passes_health_tests(std::span<const uint8_t> bytes);
