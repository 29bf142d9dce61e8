// The share of one processor that a link's thread may spend on its
// machine's frames, measured on the thread's own CPU clock. Past it the
// link reads no further frame until the share has caught up: a machine that
// asks faster than the host serves is slowed, not served at any cost, and
// the host's other links and clients keep the rest of the processor.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace emuhost {

class CpuBudget {
 public:
  // Half a processor over time, with up to 50 ms of it at once.
  static constexpr double kShare = 0.5;
  static constexpr std::int64_t kBurstNs = 50'000'000;

  // Reads a clock in nanoseconds; the tests give one of their own.
  using Clock = std::int64_t (*)(clockid_t);

  explicit CpuBudget(Clock clock = now)
      : clock_(clock), wall_(clock(CLOCK_MONOTONIC)), cpu_(clock(CLOCK_THREAD_CPUTIME_ID)) {}

  // Milliseconds to wait before the link reads its next frame; 0 while the
  // thread is within its share. Called on the link's own thread.
  int wait_ms() {
    const std::int64_t wall = clock_(CLOCK_MONOTONIC);
    const std::int64_t cpu = clock_(CLOCK_THREAD_CPUTIME_ID);
    tokens_ += static_cast<std::int64_t>(static_cast<double>(wall - wall_) * kShare) - (cpu - cpu_);
    tokens_ = std::min(tokens_, kBurstNs);
    wall_ = wall;
    cpu_ = cpu;
    if (tokens_ >= 0) {
      return 0;
    }
    return static_cast<int>(static_cast<double>(-tokens_) / kShare / 1e6) + 1;
  }

 private:
  static std::int64_t now(clockid_t clock) {
    timespec ts{};
    (void)clock_gettime(clock, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  Clock clock_;
  std::int64_t wall_;
  std::int64_t cpu_;
  std::int64_t tokens_ = kBurstNs;
};

}  // namespace emuhost
