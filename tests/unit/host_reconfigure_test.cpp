// The host set up again for the next case of a sweep: each case's faults
// count from its own start, not from the case before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"

namespace {

TEST(HostReconfigure, EachCasesOpensCountFromItsOwnStart) {
  char name[] = "/tmp/orvane-reconfigure.XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name;
  {
    emuhost::EventLog events(open((dir + "/events").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    emuhost::HostConfig config;
    config.pipe_open_eintr = 2;
    config.random_open_eintr = 2;
    emuhost::EmulatorHost host(config, events);
    // Each case: two interrupted opens, then one that goes through.
    for (int round = 0; round < 2; ++round) {
      if (round > 0) {
        host.reconfigure(config);
      }
      SCOPED_TRACE("case " + std::to_string(round + 1));
      EXPECT_EQ(host.pipe_open("qemu_pipe"), -EINTR);
      EXPECT_EQ(host.pipe_open("qemu_pipe"), -EINTR);
      EXPECT_GT(host.pipe_open("qemu_pipe"), 0);
      EXPECT_EQ(host.random_open(), -EINTR);
      EXPECT_EQ(host.random_open(), -EINTR);
      EXPECT_EQ(host.random_open(), 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
