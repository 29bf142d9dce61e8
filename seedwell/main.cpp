// seedwell: seeds the kernel's random pool from the emulator host, every
// 5 seconds while the platform boots and every 60 seconds after that.

#include <array>

#include "pipe/platform.h"
#include "pipe/syscalls.h"
#include "seedwell/entropy_pass.h"

namespace {

constexpr unsigned kBootIntervalUs = 5'000'000;
constexpr unsigned kSteadyIntervalUs = 60'000'000;

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  populate_random_devices();
  if (s_QemuMiscPipe < 0) {
    (void)__orvane_log_print(ORVANE_LOG_ERROR, "seedwell", "cannot open QemuMiscPipe, exiting");
    return 1;
  }

  std::array<char, PROPERTY_VALUE_MAX> boot_completed{};
  do {
    (void)sys_usleep(kBootIntervalUs);
    populate_random_devices();
    (void)property_get("sys.boot_completed", boot_completed.data(), "");
  } while (boot_completed[0] != '1');

  for (;;) {
    (void)sys_usleep(kSteadyIntervalUs);
    populate_random_devices();
  }
}
