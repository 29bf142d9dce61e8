// The simulated host under a load that takes a while: tens of thousands of
// qemud connections in one run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/integration/sandbox_harness.h"

using harness::SandboxRun;
using harness::TempDir;
using ::testing::SizeIs;

namespace {

TEST(HostLoad, QemudConnectionsCostNothingOnceClosed) {
  // A guest that connects 50,000 times, each a whole handshake, and reports
  // after 5,000 and at the end; the test samples the sandbox at both points.
  const TempDir dir;
  const std::string script = dir.path + "/connect.py";
  // After each report it waits for the test to have sampled the host.
  std::ofstream(script) << R"(import os, socket, sys, time
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/dev/socket/qemud")
    s.sendall(b"hw-control")
    assert s.recv(2) == b"OK"
    s.close()
for n in range(50000):
    connect()
    if n + 1 in (5000, 50000):
        print(n + 1, flush=True)
        while not os.path.exists(sys.argv[1] + "/sampled-" + str(n + 1)):
            time.sleep(0.01)
)";
  SandboxRun run({"--refuse=qemud:hw-control"}, {"/usr/bin/python3", script, dir.path}, 300);
  auto wait_for_output = [&run](const std::string& line) {
    for (int i = 0; i < 3000; ++i) {
      const auto out = harness::read_lines(run.platform() + "/stdout");
      if (std::find(out.begin(), out.end(), line) != out.end()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  // Each sample while the guest waits for it.
  const auto sample = [&run, &dir](const std::string& count) {
    const harness::HostUse use = harness::host_use(run.sandbox_pid());
    std::ofstream(dir.path + "/sampled-" + count).put('\n');
    return use;
  };
  ASSERT_TRUE(wait_for_output("5000"));
  const harness::HostUse early = sample("5000");
  ASSERT_TRUE(wait_for_output("50000"));
  const harness::HostUse late = sample("50000");
  EXPECT_EQ(run.wait_exit(30), 0);
  std::printf("relay threads %ld -> %ld, resident %ld -> %ld kB over 45,000 connections\n", early.relay_threads,
              late.relay_threads, early.rss_kb, late.rss_kb);
  EXPECT_EQ(early.relay_threads, 1);
  EXPECT_EQ(late.relay_threads, 1) << "the relay serves every connection from its one thread";
#if !defined(ORVANE_SANITIZED)
  // A connection's state kept after its end would grow with them: 45,000 of
  // a page each would be 180 MB.
  // (AddressSanitizer's quarantine holds freed memory for a while, so not there.)
  EXPECT_LT(late.rss_kb - early.rss_kb, 4096) << "resident memory grew with the connections";
#endif
  EXPECT_THAT(run.records("qemud-connect"), SizeIs(50000));
}

}  // namespace
