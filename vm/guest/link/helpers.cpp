/*
 * Failures end in one message and _exit, without static destructors; the clock suits intervals,
 * not dates.
 */
#include "vm/guest/link/helpers.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace guest_link {

void fail(const char* what) { fail_with(what, std::strerror(errno)); }

void fail_with(const char* what, const std::string& why) {
  (void)std::fprintf(stderr, "orvane-guest-link: %s: %s\n", what, why.c_str());
  _exit(1);
}

long now_ms() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  // Rounds down to whole milliseconds: 2 s and 1,999,999 ns give 2001.
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

}  // namespace guest_link
