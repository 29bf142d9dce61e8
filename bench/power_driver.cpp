// power-driver: plays the power service for the benchmark. Loads the real
// power module through the stand-in loader, initialises it, then times COUNT
// screen-state commands (wake and standby in turn) and prints the median.
//
//   power-driver COUNT
// Runs as a guest in the sandbox.

#include <array>
#include <cstdio>
#include <cstdlib>

#include "bench/bench_clock.h"
#include "platform/power_service/module_loader.h"
#include "power/power_module.h"

namespace {
constexpr int kMaxCount = 100000;
std::array<int64_t, kMaxCount> s_samples;
}  // namespace

int main(int argc, char** argv) {
  const long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (count <= 0 || count > kMaxCount) {
    (void)std::fprintf(stderr, "usage: power-driver COUNT (at most %d)\n", kMaxCount);
    return 2;
  }
  char error[768];
  auto* module =
      static_cast<power_module*>(const_cast<void*>(module_load("power", sizeof(power_module), error, sizeof(error))));
  if (module == nullptr) {
    (void)std::fprintf(stderr, "power-driver: %s\n", error);
    return 1;
  }
  module->init(module);
  const int64_t cpu_start = process_cpu_ns();
  for (int i = 0; i < count; ++i) {
    const int64_t start = now_ns();
    module->set_interactive(module, (i + 1) % 2);
    s_samples[static_cast<size_t>(i)] = now_ns() - start;
  }
  // The process's own CPU time, in user space and in the kernel, per exchange.
  const int64_t cpu_ns = (process_cpu_ns() - cpu_start) / count;
  (void)std::printf("median_ns=%lld count=%ld cpu_ns=%lld\n",
                    static_cast<long long>(median(std::span(s_samples.data(), static_cast<size_t>(count)))), count,
                    static_cast<long long>(cpu_ns));
  return 0;
}
