// Preloaded into a guest program: every usleep lasts its duration divided by
// $QUICK_SLEEP_DIVISOR (default 1000), so a daemon's 5-second and 60-second
// intervals pass in 5 and 60 milliseconds. The program's own calls are
// unchanged; only the wait is shorter.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

useconds_t divisor() {
  static const useconds_t value = [] {
    const char* text = std::getenv("QUICK_SLEEP_DIVISOR");
    const long parsed = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return parsed > 0 ? static_cast<useconds_t>(parsed) : useconds_t{1000};
  }();
  return value;
}

}  // namespace

extern "C" int usleep(useconds_t duration) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
  static auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
  return real(duration / divisor());
}
