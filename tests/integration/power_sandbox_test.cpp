// The real power.tarrow, loaded by the stand-in power service in the sandbox.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/integration/sandbox_harness.h"

using harness::SandboxRun;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

const std::vector<std::string> kEnvironment{"ORVANE_MODULE_DIR=" MODULE_DIR};
constexpr const char* kConnectError = "E emulator PowerHAL: Error connecting to qemud hw-control service";
constexpr const char* kSendError = "E emulator PowerHAL: Error sending power command to qemud hw-control service";
constexpr const char* kWake = "text=\"power:screen_state:wake\"";
constexpr const char* kStandby = "text=\"power:screen_state:standby\"";

std::vector<std::string> commands(const SandboxRun& run) {
  std::vector<std::string> texts;
  for (const auto& event : run.events("command")) {
    texts.push_back(event.substr(event.find("text=")));
  }
  return texts;
}

std::unique_ptr<SandboxRun> power_service(std::vector<std::string> options) {
  return std::make_unique<SandboxRun>(std::move(options),
                                      std::vector<std::string>{POWER_SERVICE, "standby", "wake", "standby", "2", "-1"},
                                      20, kEnvironment);
}

TEST(PowerSandbox, EveryPathDeliversWholeFramesAndLogsNothing) {
  struct Case {
    std::vector<std::string> options;
    const char* connect;  // the host's record of the connect
  };
  const std::vector<Case> cases{
      {{}, "connect channel=1 service=qemud:hw-control"},
      {{"--pipe=brindle"}, "connect channel=1 service=qemud:hw-control"},
      {{"--refuse=qemud:hw-control"}, "qemud connect channel=2 service=hw-control"},
      {{"--pipe=none"}, "qemud connect channel=1 service=hw-control"},
      {{"--pipe=none", "--qemud=split"}, "qemud connect channel=1 service=hw-control"},
      {{"--pipe=none", "--qemud=extra"}, "qemud connect channel=1 service=hw-control"},
      {{"--fault=w@1:eintr*3", "--fault=w@2:short=3", "--fault=w@3:zero*2", "--fault=w@5:short=1"},
       "connect channel=1 service=qemud:hw-control"},
  };
  std::vector<std::unique_ptr<SandboxRun>> runs;
  for (const auto& c : cases) {
    runs.push_back(power_service(c.options));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SandboxRun& run = *runs[i];
    const std::string name = ::testing::PrintToString(cases[i].options);
    EXPECT_EQ(run.wait_exit(15), 0) << name;
    EXPECT_THAT(run.events(), ::testing::Contains(cases[i].connect)) << name;
    EXPECT_THAT(commands(run), ElementsAre(kStandby, kWake, kStandby, kWake, kWake)) << name;
    EXPECT_THAT(run.events("malformed"), IsEmpty()) << name;
    EXPECT_THAT(run.log(), IsEmpty()) << name;
  }
}

TEST(PowerSandbox, PipePathReadsNothingAndSendsTwoWritesPerCommand) {
  auto run = power_service({});
  EXPECT_EQ(run->wait_exit(15), 0);
  EXPECT_THAT(run->events("read"), IsEmpty());
  EXPECT_THAT(run->events("write channel=1"), SizeIs(1 + 2 * 5));
  EXPECT_THAT(run->events("qemud"), IsEmpty()) << "the socket is not contacted";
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
    EXPECT_THAT(run.events("command"), IsEmpty()) << name;
  }
}

TEST(PowerSandbox, ChannelFailingAfterAHeaderLogsAndTheNextFrameIsWhole) {
  // Write 3 is the first command's payload.
  auto run = power_service({"--fault=w@3:error=EIO"});
  EXPECT_EQ(run->wait_exit(15), 0);
  EXPECT_THAT(run->log(), ElementsAre(kSendError));
  std::vector<std::string> sent;
  for (const auto& event : run->events("write channel=1")) {
    sent.push_back(event.substr(event.find("write#")));
  }
  // The header went out alone; every later command is a whole frame.
  EXPECT_THAT(
      sent, ElementsAre(
                ::testing::StartsWith("write#1 size=22"), "write#2 size=4 hex=30303161", "write#4 size=4 hex=30303137",
                "write#5 size=23 hex=706f7765723a73637265656e5f73746174653a77616b65", "write#6 size=4 hex=30303161",
                "write#7 size=26 hex=706f7765723a73637265656e5f73746174653a7374616e646279",
                "write#8 size=4 hex=30303137", "write#9 size=23 hex=706f7765723a73637265656e5f73746174653a77616b65",
                "write#10 size=4 hex=30303137", "write#11 size=23 hex=706f7765723a73637265656e5f73746174653a77616b65"));
  // The orphaned header runs into the next frame on the host's side: the
  // guest cannot repair a stream that has taken half a frame.
  EXPECT_THAT(commands(*run), ::testing::Contains("text=\"0017power:screen_state:wak\""));
}

TEST(PowerSandbox, RelayHangingUpAfterTheHandshakeFailsLaterCommandsOnly) {
  // The relay hangs up once it has read `take` bytes: the name's 10 and then
  // some of the frames. Commands come 200 ms apart, so each later one meets
  // the closed socket: its write fails and is logged, and the service goes on.
  // With 10 the relay hangs up at once after "OK", before the first command.
  const std::string frames = "0017power:screen_state:wake0017power:screen_state:wake0017power:screen_state:wake";
  const std::string feed = std::string("for i in 1 2 3; do echo wake; sleep 0.2; done | ") + POWER_SERVICE;
  std::vector<std::unique_ptr<SandboxRun>> runs;
  const std::vector<unsigned> takes{10, 12, 30, 37};
  for (const unsigned take : takes) {
    runs.push_back(std::make_unique<SandboxRun>(
        std::vector<std::string>{"--refuse=qemud:hw-control", "--qemud-take=" + std::to_string(take)},
        std::vector<std::string>{"/bin/sh", "-c", feed}, 20, kEnvironment));
  }
  for (std::size_t i = 0; i < takes.size(); ++i) {
    SandboxRun& run = *runs[i];
    EXPECT_EQ(run.wait_exit(15), 0) << takes[i];
    EXPECT_THAT(run.log(), Each(kSendError)) << takes[i];
    EXPECT_THAT(run.log(), SizeIs(takes[i] == 10 ? 3 : 2)) << takes[i];
    std::string heard;
    for (const auto& event : run.events("qemud bytes")) {
      heard += event.substr(event.find("hex=") + 4);
    }
    EXPECT_EQ(heard, harness::hex(frames.substr(0, takes[i] - 10))) << takes[i];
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
