// Preloaded into a guest program: every usleep lasts its duration divided by
// $QUICK_SLEEP_DIVISOR (default 1000), so a daemon's 5-second and 60-second
// intervals pass in 5 and 60 milliseconds. The program's own calls are
// unchanged; only the wait is shorter.
//
// With $QUICK_SLEEP_GAPS naming a file, it also appends there, one line per
// sleep after the first, the nanoseconds the program ran since its last
// sleep ended: for a daemon that sleeps between passes, one pass each.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

useconds_t divisor() {
  static const useconds_t value = [] {
    const char* text = std::getenv("QUICK_SLEEP_DIVISOR");
    const long parsed = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return parsed > 0 ? static_cast<useconds_t>(parsed) : useconds_t{1000};
  }();
  return value;
}

long long now_ns() {
  timespec t{};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The gap file, opened at the first sleep; -1 when none is asked for.
int gap_file() {
  static const int fd = [] {
    const char* path = std::getenv("QUICK_SLEEP_GAPS");
    return path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  return fd;
}

long long s_woke_ns = 0;

}  // namespace

extern "C" int usleep(useconds_t duration) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
  static auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
  if (s_woke_ns != 0 && gap_file() >= 0) {
    char line[32];
    const int length = std::snprintf(line, sizeof(line), "%lld\n", now_ns() - s_woke_ns);
    (void)write(gap_file(), line, static_cast<size_t>(length));
  }
  const int result = real(duration / divisor());
  s_woke_ns = now_ns();
  return result;
}
