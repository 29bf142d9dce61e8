#include "seedwell/health_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> random_looking(std::size_t n, uint32_t state = 2463534242U) {
  std::vector<uint8_t> bytes(n);
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// P(X >= k) for X ~ Binomial(n, p), summed from the top.
double binomial_tail(int n, double p, int k) {
  double tail = 0;
  for (int i = k; i <= n; ++i) {
    tail += std::exp(std::lgamma(n + 1) - std::lgamma(i + 1) - std::lgamma(n - i + 1) + i * std::log(p) +
                     (n - i) * std::log1p(-p));
  }
  return tail;
}

TEST(HealthTests, CutoffsGiveAFalseAlarmRateOfTwoToTheMinus40) {
  const double alpha = std::ldexp(1.0, -40);
  const double p = 1.0 / 256;
  // Repetition count: C - 1 further equal bytes after the first.
  EXPECT_LE(std::pow(p, kRepetitionCutoff - 1), alpha);
  EXPECT_GT(std::pow(p, kRepetitionCutoff - 2), alpha);
  // Adaptive proportion: the smallest count that a sound source reaches
  // with probability at most alpha.
  const int window = static_cast<int>(kProportionWindow);
  EXPECT_LE(binomial_tail(window, p, static_cast<int>(kProportionCutoff)), alpha);
  EXPECT_GT(binomial_tail(window, p, static_cast<int>(kProportionCutoff) - 1), alpha);
}

TEST(HealthTests, BytesPassOrFailAtTheCutoffs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool passes;
  };
  auto with_run = [](std::size_t at, std::size_t length) {
    auto bytes = random_looking(512);
    for (std::size_t i = 0; i < length; ++i) {
      bytes[at + i] = 0x42;
    }
    // Neighbours that differ, so the run is exactly this long.
    bytes[at - 1] = 0x41;
    if (at + length < bytes.size()) {
      bytes[at + length] = 0x43;
    }
    return bytes;
  };
  // Zero at the start and `times` in all, 20 bytes apart; every other byte
  // counts through 1 to 255, so no value but zero comes near the cut-off.
  auto first_byte_seen = [](unsigned times) {
    std::vector<uint8_t> bytes(512);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = i % 20 == 0 && i / 20 < times ? 0 : static_cast<uint8_t>(1 + i % 255);
    }
    return bytes;
  };
  const std::vector<Case> cases{
      {"random-looking bytes", random_looking(512), true},
      {"no bytes", {}, true},
      {"a short reply", random_looking(10), true},
      {"five equal bytes in a row", with_run(100, 5), true},
      {"six equal bytes in a row", with_run(100, 6), false},
      {"six equal bytes at the end", with_run(506, 6), false},
      // The first byte starts its run at one, whatever its value.
      {"five zero bytes at the start",
       [] {
         auto bytes = random_looking(512);
         std::fill_n(bytes.begin(), 5, 0);
         bytes[5] = 1;
         return bytes;
       }(),
       true},
      {"six zero bytes at the start",
       [] {
         auto bytes = random_looking(512);
         std::fill_n(bytes.begin(), 6, 0);
         bytes[6] = 1;
         return bytes;
       }(),
       false},
      {"the first byte 18 times", first_byte_seen(18), true},
      {"the first byte 19 times", first_byte_seen(19), false},
      {"constant bytes", std::vector<uint8_t>(512, 0), false},
      // 0, 1, ..., 255, 0, ... passes both tests at any length: only the
      // size of one window stops 513 of them.
      {"one byte more than a window",
       [] {
         std::vector<uint8_t> bytes(513);
         for (std::size_t i = 0; i < bytes.size(); ++i) {
           bytes[i] = static_cast<uint8_t>(i);
         }
         return bytes;
       }(),
       false},
      {"a whole window counting through the bytes",
       [] {
         std::vector<uint8_t> bytes(512);
         for (std::size_t i = 0; i < bytes.size(); ++i) {
           bytes[i] = static_cast<uint8_t>(i);
         }
         return bytes;
       }(),
       true},
      {"four values in turn",
       [] {
         std::vector<uint8_t> bytes(512);
         for (std::size_t i = 0; i < bytes.size(); ++i) {
           bytes[i] = static_cast<uint8_t>(i % 4);
         }
         return bytes;
       }(),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_health_tests(c.bytes), c.passes) << c.name;
  }
}

TEST(HealthTests, SoundBytesPassTheTestsBlockAfterBlock) {
  // 2,000 blocks of a sound generator: at the chosen rate none may fail.
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    ASSERT_TRUE(passes_health_tests(random_looking(512, seed * 2654435761U))) << seed;
  }
}

}  // namespace
