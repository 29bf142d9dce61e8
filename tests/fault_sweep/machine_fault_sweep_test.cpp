// The fault sweep (fault_sweep_cases.h) as the 32-bit machine ran it:
// vm/sweep.py boots the machines, steps each through its share of the
// cases and writes what came of each case to OUTCOMES/NAME.json; this checks
// every case against the same expectations as the sandbox's sweep, under
// the same test names.
//
//   machine_fault_sweep_test --list              the cases, for vm/sweep.py
//   machine_fault_sweep_test --outcomes=DIR [--cases=FILE] [GTEST OPTIONS]
//
// --cases names the tests to run, one full name a line (a list of 1,258
// names is too long for --gtest_filter on some command lines).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/fault_sweep/fault_sweep_cases.h"

namespace {

std::string s_outcomes;

// The outcome vm/sweep.py wrote for a case; false, with why, when there is
// none or it is not one.
bool read_outcome(const std::string& name, sweep::Outcome& outcome, std::string& why) {
  const std::string path = s_outcomes + "/" + name + ".json";
  std::ifstream in(path);
  if (!in) {
    why = "no outcome at " + path + ": the machine did not finish this case (see its shard's evidence)";
    return false;
  }
  if (!sweep::from_json(sweep::Event::parse(in, nullptr, false), outcome, why)) {
    why = path + ": " + why;
    return false;
  }
  return true;
}

template <typename SweepCase>
void check_from_machine(const SweepCase& c) {
  sweep::Outcome outcome;
  std::string why;
  ASSERT_TRUE(read_outcome(c.name, outcome, why)) << why;
  sweep::check(c, outcome);
}

class FaultSweep : public ::testing::TestWithParam<sweep::Case> {};

TEST_P(FaultSweep, Holds) { check_from_machine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Transfers, FaultSweep, ::testing::ValuesIn(sweep::transfer_cases()),
                         [](const ::testing::TestParamInfo<sweep::Case>& param) { return param.param.name; });

class HandshakeSweep : public ::testing::TestWithParam<sweep::HandshakeCase> {};

TEST_P(HandshakeSweep, Holds) { check_from_machine(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Qemud, HandshakeSweep, ::testing::ValuesIn(sweep::handshake_cases()),
                         [](const ::testing::TestParamInfo<sweep::HandshakeCase>& param) { return param.param.name; });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--list") == 0) {
      sweep::list_cases(std::cout);
      return 0;
    }
    if (std::strncmp(argv[i], "--outcomes=", 11) == 0) {
      s_outcomes = argv[i] + 11;
    }
    if (std::strncmp(argv[i], "--cases=", 8) == 0) {
      std::ifstream listed(argv[i] + 8);
      if (!listed) {
        std::cerr << "machine_fault_sweep_test: cannot read " << (argv[i] + 8) << "\n";
        return 2;
      }
      std::string filter;
      for (std::string name; std::getline(listed, name);) {
        filter += (filter.empty() ? "" : ":") + name;
      }
      // No case listed runs no case, rather than every one.
      GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
    }
  }
  if (s_outcomes.empty()) {
    std::cerr << "usage: machine_fault_sweep_test --list | --outcomes=DIR [--cases=FILE] [GTEST OPTIONS]\n";
    return 2;
  }
  return RUN_ALL_TESTS();
}
