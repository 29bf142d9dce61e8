// The figures of the real binaries that cannot be noisy, held at their
// floors: a steady pass's own system calls, the heap allocations of a pass
// and of a command, and the writes of a command.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "tests/integration/sandbox_harness.h"

using harness::SandboxRun;
using harness::TempDir;
using ::testing::Each;
using ::testing::SizeIs;

namespace {

// The system calls of each pass of a traced seedwell, by name, without the
// sleep that ends the pass and without the platform libraries' calls (the
// log record's getpid and write, the property file's).
std::vector<std::map<std::string, int>> own_calls_per_pass(const std::string& trace) {
  std::vector<std::map<std::string, int>> passes;
  std::map<std::string, int> current;
  bool started = false;
  const std::regex call(R"(^([a-z_0-9]+)\()");
  for (const auto& line : harness::read_lines(trace)) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) {
      continue;
    }
    const std::string name = m[1];
    // What the loader and the C library do before main.
    started = started || line.find("/dev/qemu_pipe") != std::string::npos;
    if (!started) {
      continue;
    }
    if (name == "clock_nanosleep" || name == "clock_nanosleep_time64" || name == "nanosleep") {
      passes.push_back(current);
      current.clear();
    } else if (name != "getpid" && line.find("/log>") == std::string::npos &&
               line.find("/property") == std::string::npos && line.find("/log\"") == std::string::npos) {
      ++current[name];
    }
  }
  return passes;
}

TEST(Floors, SteadyPassMakesItsSevenSystemCalls) {
  const TempDir dir;
  const std::string trace = dir.path + "/trace";
  // The boot is complete from the start: the second pass reads the
  // property once, and every pass after it is a steady one.
  const std::string preload = std::string("LD_PRELOAD=") + QUICK_SLEEP;
  SandboxRun run({"--stop-signal=TERM"}, {"/usr/bin/strace", "-qq", "-y", "-o", trace, "-E", preload, SEEDWELL}, 30, {},
                 [](const std::string& platform) {
                   std::filesystem::create_directories(platform + "/property");
                   std::ofstream(platform + "/property/sys.boot_completed") << "1";
                 });
  ASSERT_TRUE(run.wait_for("rndaddentropy", 8, 20));
  run.stop();
  const auto passes = own_calls_per_pass(trace);
  ASSERT_GE(passes.size(), 6U);
  const std::map<std::string, int> floor{{"write", 2}, {"read", 2}, {"openat", 1}, {"ioctl", 1}, {"close", 1}};
  // Passes 3 to 6: steady, and whole (the trace ends inside the last).
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(passes[i], floor) << "pass " << i + 1;
  }
}

// The counts the preloaded allocation counter reported on standard error.
std::vector<unsigned long> allocation_reports(const std::string& output, const std::string& when) {
  std::vector<unsigned long> counts;
  const std::regex report("heap allocations " + when + ": ([0-9]+)");
  std::smatch m;
  std::string rest = output;
  while (std::regex_search(rest, m, report)) {
    counts.push_back(std::stoul(m[1]));
    rest = m.suffix();
  }
  return counts;
}

TEST(Floors, PassesAndCommandsAllocateNothing) {
#if defined(ORVANE_SANITIZED)
  GTEST_SKIP() << "the sanitizers replace the allocator that the counter counts";
#endif
  SandboxRun seedwell({}, {"/usr/bin/env", "LD_PRELOAD=" ALLOC_COUNTER ":" QUICK_SLEEP, SEEDWELL}, 30);
  ASSERT_TRUE(seedwell.wait_for("rndaddentropy", 20, 20));
  seedwell.stop();
  // One report at each sleep: the count after start-up and the first pass,
  // then after every pass.
  const auto counts = allocation_reports(seedwell.error_output(), "so far");
  ASSERT_GE(counts.size(), 10U);
  EXPECT_THAT(counts, Each(0UL)) << "seedwell allocated";

  std::vector<unsigned long> at_exit;
  for (const int commands : {1, 11}) {
    std::vector<std::string> command{"/usr/bin/env", "ORVANE_MODULE_DIR=" MODULE_DIR, "LD_PRELOAD=" ALLOC_COUNTER,
                                     POWER_SERVICE};
    command.insert(command.end(), static_cast<std::size_t>(commands), "wake");
    SandboxRun power({}, command, 30);
    ASSERT_EQ(power.wait_exit(20), 0);
    ASSERT_THAT(power.commands(), SizeIs(static_cast<std::size_t>(commands)));
    const auto counts_at_exit = allocation_reports(power.error_output(), "at exit");
    ASSERT_THAT(counts_at_exit, SizeIs(1));
    at_exit.push_back(counts_at_exit[0]);
  }
  // The service's own allocations (its loader, its stdio) are the same for
  // one command and for eleven.
  EXPECT_EQ(at_exit[1], at_exit[0]) << "ten more commands allocated " << at_exit[1] - at_exit[0];
}

TEST(Floors, CommandIsTwoWrites) {
  const std::string module_dir = std::string("ORVANE_MODULE_DIR=") + MODULE_DIR;
  SandboxRun power({}, {"/usr/bin/env", module_dir, POWER_SERVICE, "wake", "standby", "wake"}, 30);
  ASSERT_EQ(power.wait_exit(20), 0);
  // The connect text, then a header and a payload per command.
  EXPECT_THAT(power.records("write", {{"channel", 1}}), SizeIs(1 + 2 * 3));
  EXPECT_THAT(power.records("read"), SizeIs(0));
}

}  // namespace
