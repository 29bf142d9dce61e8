// Timing helpers shared by the benchmark's own programs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <span>

inline int64_t now_ns() {
  timespec t{};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

inline int64_t process_cpu_ns() {
  timespec t{};
  (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The median of the samples; reorders them.
inline int64_t median(std::span<int64_t> samples) {
  if (samples.empty()) {
    return 0;
  }
  auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}
