// What the hostile programs (orvane-hostile-local, -crowd, -flood) share:
// the user they become, and how many channels one of them tries to hold.
#pragma once

#include <sys/types.h>

namespace hostile {

inline constexpr uid_t kNobody = 65534;
// More than the link lets one user hold (vm/guest/link/limits.h).
inline constexpr int kMaxTries = 1024;

}  // namespace hostile
