// The clock the guest link's loop reads: monotonic, so that a change of the
// guest's time moves no wait.
#pragma once

#include <ctime>

namespace guest_link {

inline long now_ms() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

}  // namespace guest_link
