// The link's processor budget on a clock of the test's own, so that what it
// grants does not hang on how busy the test machine is: a link that spends
// whenever it may gets half a processor over time and at most 50 ms at once,
// however long it was idle before.

#include "host/link/cpu_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr std::int64_t kMs = 1'000'000;

// The clocks the budget reads: the wall's, and the link thread's own.
std::int64_t s_wall = 0;
std::int64_t s_cpu = 0;

std::int64_t fake_clock(clockid_t clock) { return clock == CLOCK_MONOTONIC ? s_wall : s_cpu; }

// A link that asks without pause for `wall_ns`: each time the budget lets
// it, it spends a millisecond of processor; otherwise it sleeps as told.
// The processor time it got.
std::int64_t flood(emuhost::CpuBudget& budget, std::int64_t wall_ns) {
  const std::int64_t cpu_at_start = s_cpu;
  for (const std::int64_t end = s_wall + wall_ns; s_wall < end;) {
    const int wait_ms = budget.wait_ms();
    if (wait_ms == 0) {
      s_cpu += kMs;
      s_wall += kMs;
    } else {
      s_wall += wait_ms * kMs;
    }
  }
  return s_cpu - cpu_at_start;
}

TEST(CpuBudget, AFloodGetsHalfAProcessorAndOneBurst) {
  s_wall = 1'000 * kMs;
  s_cpu = 0;
  emuhost::CpuBudget budget(fake_clock);
  const std::int64_t got = flood(budget, 10'000 * kMs);
  // 5 s of the 10 and the 50 ms burst; a millisecond of spending and of
  // rounding in a wait may overshoot.
  EXPECT_LE(got, 5'000 * kMs + 50 * kMs + 2 * kMs);
  EXPECT_GE(got, 5'000 * kMs - 2 * kMs) << "the budget starves the link below its share";
}

TEST(CpuBudget, IdleTimeSavesNoMoreThanOneBurst) {
  s_wall = 1'000 * kMs;
  s_cpu = 0;
  emuhost::CpuBudget budget(fake_clock);
  EXPECT_EQ(budget.wait_ms(), 0);
  s_wall += 60'000 * kMs;  // a minute without a frame
  const std::int64_t got = flood(budget, 2'000 * kMs);
  // Half of the 2 s and the 50 ms burst, not all of the 2 s on credit
  // saved from the idle minute.
  EXPECT_LE(got, 1'000 * kMs + 50 * kMs + 2 * kMs);
}

}  // namespace
