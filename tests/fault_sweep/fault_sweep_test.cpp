// The fault sweep (tests/fault_sweep/fault_sweep_cases.h) in the sandbox: each
// case's host faults given as the sandbox's options, the real binaries run
// against them, and what came of the run checked.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/fault_sweep/fault_sweep_cases.h"
#include "tests/integration/sandbox_harness.h"
#include "tools/open_descriptors.h"

using harness::SandboxRun;
using sweep::Outcome;

namespace {

// What the run has left so far that a case checks, the guest's exit status
// among it when the guest has ended by itself.
Outcome collect(const SandboxRun& run) {
  Outcome outcome;
  outcome.log = run.log();
  outcome.records = run.records();
  for (const auto& event : outcome.events("rndaddentropy")) {
    outcome.credits.push_back({event["entropy_count"].get<int>(), event["buf_size"].get<int>()});
  }
  const auto exited = outcome.events("guest-exit");
  if (!exited.empty() && outcome.events("guest-timeout").empty() && outcome.events("sandbox-stopped").empty()) {
    outcome.exit_status = exited.front()["status"].get<int>();
  }
  return outcome;
}

// seedwell with its sleeps shortened: until it exits, or until it has made
// 3 passes and then 10, its descriptors counted at each; a count that cannot
// be taken is the case's error, not a count.
Outcome run_seedwell(const std::vector<std::string>& options) {
  SandboxRun run(options, {"/usr/bin/env", "LD_PRELOAD=" QUICK_SLEEP, SEEDWELL}, 20);
  std::vector<int> descriptors;
  std::string error;
  const auto count = [&] {
    const pid_t pid = run.guest_pid();
    const int settled = tools::settled_descriptors(pid);
    if (settled < 0 && error.empty()) {
      error = "cannot count the descriptors of the guest (pid " + std::to_string(pid) + ")";
    }
    descriptors.push_back(settled);
  };
  if (run.wait_for("rndaddentropy", 3, 10)) {
    count();
    if (run.wait_for("rndaddentropy", 10, 10)) {
      count();
    }
  }
  if (descriptors.size() < 2) {
    (void)run.wait_exit(10);  // it stopped short of its passes: let it end
  }
  // Whether it exited by itself is read before the run ends it.
  const std::optional<int> exit_status = collect(run).exit_status;
  run.stop();
  Outcome outcome = collect(run);
  outcome.exit_status = exit_status;
  outcome.descriptors = descriptors;
  outcome.error = error;
  return outcome;
}

// The power service's wake and standby, until it exits.
Outcome run_power(const std::vector<std::string>& options) {
  SandboxRun run(options, {POWER_SERVICE, "wake", "standby"}, 20, {"ORVANE_MODULE_DIR=" MODULE_DIR});
  (void)run.wait_exit(15);
  return collect(run);
}

Outcome run_case(sweep::Program program, const std::vector<std::string>& options) {
  return program == sweep::Program::Seedwell ? run_seedwell(options) : run_power(options);
}

// With ORVANE_SWEEP_OUTCOMES set, each case's outcome is also written there
// as NAME.json, as vm/sweep.py --keep-outcomes writes the machine's, so that
// tests/fault_sweep/compare_outcomes.py can set the two sweeps side by side.
void keep(const std::string& name, const Outcome& outcome) {
  const char* dir = std::getenv("ORVANE_SWEEP_OUTCOMES");
  if (dir == nullptr) {
    return;
  }
  std::ofstream(std::string(dir) + "/" + name + ".json") << sweep::to_json(outcome).dump();
}

class FaultSweep : public ::testing::TestWithParam<sweep::Case> {};

TEST_P(FaultSweep, Holds) {
  const sweep::Case& c = GetParam();
  const Outcome outcome = run_case(c.program(), c.options());
  keep(c.name, outcome);
  sweep::check(c, outcome);
}

INSTANTIATE_TEST_SUITE_P(Transfers, FaultSweep, ::testing::ValuesIn(sweep::transfer_cases()),
                         [](const ::testing::TestParamInfo<sweep::Case>& param) { return param.param.name; });

class HandshakeSweep : public ::testing::TestWithParam<sweep::HandshakeCase> {};

TEST_P(HandshakeSweep, Holds) {
  const sweep::HandshakeCase& c = GetParam();
  const Outcome outcome = run_case(c.program(), c.options());
  keep(c.name, outcome);
  sweep::check(c, outcome);
}

INSTANTIATE_TEST_SUITE_P(Qemud, HandshakeSweep, ::testing::ValuesIn(sweep::handshake_cases()),
                         [](const ::testing::TestParamInfo<sweep::HandshakeCase>& param) { return param.param.name; });

// What `check` reports of an outcome, as failure messages, without failing
// the test that asks.
template <typename SweepCase>
std::vector<std::string> failures_of(const SweepCase& c, const Outcome& outcome) {
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    sweep::check(c, outcome);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    messages.emplace_back(results.GetTestPartResult(i).message());
  }
  return messages;
}

// Both sweeps' check fails a case whose runner said it could not run it as
// the sweep runs it, however right the rest of its outcome is: a real run of
// one case of each kind, checked as it came and again with an error added.
TEST(FaultSweepCheck, AnOutcomeWithTheRunnersErrorFailsHoweverRightTheRest) {
  const sweep::Case transfer = sweep::transfer_cases().front();
  const sweep::HandshakeCase handshake = sweep::handshake_cases().front();
  Outcome ran = run_case(transfer.program(), transfer.options());
  ASSERT_EQ(failures_of(transfer, ran), std::vector<std::string>{}) << transfer.name;
  ran.error = "fork: Resource temporarily unavailable";
  EXPECT_THAT(failures_of(transfer, ran),
              ::testing::Contains(::testing::HasSubstr("the case did not run as the sweep runs it")));
  Outcome shaken = run_case(handshake.program(), handshake.options());
  ASSERT_EQ(failures_of(handshake, shaken), std::vector<std::string>{}) << handshake.name;
  shaken.error = "waitpid: No child processes";
  EXPECT_THAT(failures_of(handshake, shaken),
              ::testing::Contains(::testing::HasSubstr("the case did not run as the sweep runs it")));
}

}  // namespace
