// idle: the memory floor for a daemon on this C library and these platform
// libraries. It links liblog and libcutils as seedwell does, makes the same
// platform calls once (a log record, a property read), and then only
// sleeps, with usleep as seedwell does, so that a preloaded sleep shim runs
// the same way in both. Its resident memory is what such a process costs
// before it does any work of its own.

#include <unistd.h>

#include <array>

#include "pipe/platform.h"

int main() {
  (void)__orvane_log_print(ORVANE_LOG_INFO, "idle", "idle process started");
  std::array<char, PROPERTY_VALUE_MAX> value{};
  (void)property_get("sys.boot_completed", value.data(), "");
  for (;;) {
    (void)usleep(5'000'000);
  }
}
