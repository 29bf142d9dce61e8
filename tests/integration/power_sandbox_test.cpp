// The real power.tarrow, loaded by the stand-in power service in the sandbox.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "tests/integration/sandbox_harness.h"

using harness::Event;
using harness::SandboxRun;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

const std::vector<std::string> kEnvironment{"ORVANE_MODULE_DIR=" MODULE_DIR};
constexpr const char* kConnectError = "E emulator PowerHAL: Error connecting to qemud hw-control service";
constexpr const char* kSendError = "E emulator PowerHAL: Error sending power command to qemud hw-control service";
constexpr const char* kWake = "power:screen_state:wake";
constexpr const char* kStandby = "power:screen_state:standby";

std::unique_ptr<SandboxRun> power_service(std::vector<std::string> options) {
  return std::make_unique<SandboxRun>(std::move(options),
                                      std::vector<std::string>{POWER_SERVICE, "standby", "wake", "standby", "2", "-1"},
                                      20, kEnvironment);
}

TEST(PowerSandbox, EveryPathDeliversWholeFramesAndLogsNothing) {
  struct Case {
    std::vector<std::string> options;
    Event connect;  // the host's record of the connect
  };
  const Event pipe = {{"kind", "connect"}, {"channel", 1}, {"service", "qemud:hw-control"}};
  const Event socket = {{"kind", "qemud-connect"}, {"channel", 1}, {"service", "hw-control"}};
  const std::vector<Case> cases{
      {{}, pipe},
      {{"--pipe=brindle"}, pipe},
      {{"--refuse=qemud:hw-control"}, {{"kind", "qemud-connect"}, {"channel", 2}, {"service", "hw-control"}}},
      {{"--pipe=none"}, socket},
      {{"--pipe=none", "--qemud=split"}, socket},
      {{"--pipe=none", "--qemud=extra"}, socket},
      {{"--fault=w@1:eintr*3", "--fault=w@2:short=3", "--fault=w@3:zero*2", "--fault=w@5:short=1"}, pipe},
  };
  std::vector<std::unique_ptr<SandboxRun>> runs;
  for (const auto& c : cases) {
    runs.push_back(power_service(c.options));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SandboxRun& run = *runs[i];
    const std::string name = ::testing::PrintToString(cases[i].options);
    EXPECT_EQ(run.wait_exit(15), 0) << name;
    EXPECT_THAT(run.records(), ::testing::Contains(cases[i].connect)) << name;
    EXPECT_THAT(run.commands(), ElementsAre(kStandby, kWake, kStandby, kWake, kWake)) << name;
    EXPECT_THAT(run.records("malformed"), IsEmpty()) << name;
    EXPECT_THAT(run.log(), IsEmpty()) << name;
  }
}

TEST(PowerSandbox, PipePathReadsNothingAndSendsTwoWritesPerCommand) {
  auto run = power_service({});
  EXPECT_EQ(run->wait_exit(15), 0);
  EXPECT_THAT(run->records("read"), IsEmpty());
  EXPECT_THAT(run->records("write", {{"channel", 1}}), SizeIs(1 + 2 * 5));
  EXPECT_THAT(run->records("qemud-connect"), IsEmpty()) << "the socket is not contacted";
  EXPECT_THAT(run->records("qemud-bytes"), IsEmpty());
}

TEST(PowerSandbox, NoWayToTheHostLogsOnceAtInitAndOncePerCommand) {
  const std::vector<std::vector<std::string>> cases{
      {"--pipe=none", "--qemud=absent"},
      {"--refuse=qemud:hw-control", "--qemud=lower"},
      {"--pipe=none", "--qemud=reversed"},
      {"--pipe-open-error=EACCES", "--qemud=half"},
  };
  std::vector<std::unique_ptr<SandboxRun>> runs;
  for (const auto& options : cases) {
    runs.push_back(power_service(options));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SandboxRun& run = *runs[i];
    const std::string name = ::testing::PrintToString(cases[i]);
    EXPECT_EQ(run.wait_exit(15), 0) << name;
    EXPECT_THAT(run.log(), ElementsAre(kConnectError, kSendError, kSendError, kSendError, kSendError, kSendError))
        << name;
    EXPECT_THAT(run.records("command"), IsEmpty()) << name;
  }
}

TEST(PowerSandbox, ChannelFailingAfterAHeaderLogsAndTheNextFrameIsWhole) {
  // Write 3 is the first command's payload.
  auto run = power_service({"--fault=w@3:error=EIO"});
  EXPECT_EQ(run->wait_exit(15), 0);
  EXPECT_THAT(run->log(), ElementsAre(kSendError));
  std::vector<std::string> sent;
  for (const auto& event : run->records("write", {{"channel", 1}})) {
    sent.push_back(event["call"].dump() + " " + event["size"].dump() + " " + event["hex"].get<std::string>());
  }
  // The header went out alone; every later command is a whole frame.
  EXPECT_THAT(sent, ElementsAre(::testing::StartsWith("1 22 "), "2 4 30303161", "4 4 30303137",
                                "5 23 706f7765723a73637265656e5f73746174653a77616b65", "6 4 30303161",
                                "7 26 706f7765723a73637265656e5f73746174653a7374616e646279", "8 4 30303137",
                                "9 23 706f7765723a73637265656e5f73746174653a77616b65", "10 4 30303137",
                                "11 23 706f7765723a73637265656e5f73746174653a77616b65"));
  // The orphaned header runs into the next frame on the host's side: the
  // guest cannot repair a stream that has taken half a frame.
  EXPECT_THAT(run->commands(), ::testing::Contains("0017power:screen_state:wak"));
}

TEST(PowerSandbox, RelayHangingUpAfterTheHandshakeFailsLaterCommandsOnly) {
  // The relay hangs up once it has read `take` bytes: the name's 10 and then
  // some of the first frame. With 10 it hangs up at once after "OK", before
  // the first command; with more, inside the first frame's payload, which it
  // can only read once both of that frame's writes are done. The test feeds
  // the service its commands one at a time and sends the later ones only once
  // the host has recorded the hang-up, so each meets the closed socket: its
  // write fails and is logged, and the service goes on.
  const std::string frame = "0017power:screen_state:wake";
  for (const unsigned take : {10U, 15U, 30U, 37U}) {
    const harness::TempDir dir;
    const std::string fifo = dir.path + "/commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened read-write, so that neither side waits for the other to open it.
    const int commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(commands, 0);
    SandboxRun run({"--refuse=qemud:hw-control", "--qemud-take=" + std::to_string(take)},
                   {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", POWER_SERVICE, fifo}, 20, kEnvironment);
    auto send_wake = [commands] { return write(commands, "wake\n", 5) == 5; };
    auto wait_for_log_lines = [&run](std::size_t count) {
      for (int i = 0; i < 1000 && run.log().size() < count; ++i) {
        usleep(10'000);
      }
      return run.log().size() >= count;
    };
    if (take > 10) {
      ASSERT_TRUE(send_wake());
    }
    EXPECT_TRUE(run.wait_for("close", 1, 10, {{"channel", 2}})) << take;
    const std::size_t failing = take == 10 ? 3 : 2;
    for (std::size_t i = 1; i <= failing; ++i) {
      ASSERT_TRUE(send_wake());
      EXPECT_TRUE(wait_for_log_lines(i)) << take << ": command " << i << " after the hang-up";
    }
    (void)close(commands);
    EXPECT_EQ(run.wait_exit(15), 0) << take;
    EXPECT_THAT(run.log(), Each(kSendError)) << take;
    EXPECT_THAT(run.log(), SizeIs(failing)) << take;
    std::string heard;
    for (const auto& event : run.records("qemud-bytes")) {
      heard += event["hex"];
    }
    EXPECT_EQ(heard, harness::hex(frame.substr(0, take - 10))) << take;
  }
}

TEST(PowerSandbox, ServiceShowsTheLoadedDescriptor) {
  auto run = power_service({});
  EXPECT_EQ(run->wait_exit(15), 0);
  const auto out = harness::read_lines(run->platform() + "/stdout");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), "module: id=power name=\"Emulator Power HAL\" author=Brennisk version=1");
}

}  // namespace
