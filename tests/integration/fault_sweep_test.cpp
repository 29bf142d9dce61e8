// Every transfer of the misc exchange, of the power module's connect and of a
// command frame, run against the real binaries with each fault the host can
// produce on it: the channel ending at every byte offset, the transfer split
// at every offset, bursts of EINTR, an error, and runs of zero-byte writes on
// both sides of the limit at which write_all gives up. The cases are generated
// from the table of transfers below; what each must do is derived from the
// protocol, not recorded from a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pipe/pipe.h"
#include "tests/integration/sandbox_harness.h"

using harness::Event;
using harness::hex;
using harness::SandboxRun;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char* kDone = "I seedwell: done populating /dev/random";
constexpr int kFullCredit = 4096;
constexpr int kNoCredit = 0;
constexpr const char* kConnectError = "E emulator PowerHAL: Error connecting to qemud hw-control service";
constexpr const char* kSendError = "E emulator PowerHAL: Error sending power command to qemud hw-control service";
constexpr const char* kWake = "power:screen_state:wake";
constexpr const char* kStandby = "power:screen_state:standby";
// write_all gives up after this many zero-byte writes in a row.
constexpr unsigned kZeroWriteLimit = kMaxZeroWrites;

using namespace std::string_literals;
const std::string kMiscConnect = "pipe:QemuMiscPipe\0"s;
const std::string kRequestLength = "\x0f\0\0\0"s;
const std::string kRequestText = "get_random=512\0"s;
const std::string kPowerConnect = "pipe:qemud:hw-control\0"s;
const std::string kWakeFrame = "0017"s + kWake;
const std::string kStandbyFrame = "001a"s + kStandby;

enum class Program { Seedwell, Power };
enum class Fault { End, Split, Eintr, Error, Zero };

// One transfer of a guest program on its pipe channel: the guest's `call`-th
// read or write there. `bytes` is what the guest writes; reads give a size.
struct Transfer {
  Program program;
  const char* name;
  char op;
  unsigned call;
  std::string bytes;
  std::size_t size;
};

const std::vector<Transfer> kTransfers{
    {Program::Seedwell, "ConnectText", 'w', 1, kMiscConnect, kMiscConnect.size()},
    {Program::Seedwell, "RequestLength", 'w', 2, kRequestLength, 4},
    {Program::Seedwell, "RequestText", 'w', 3, kRequestText, kRequestText.size()},
    {Program::Seedwell, "ReplyLength", 'r', 1, "", 4},
    {Program::Seedwell, "ReplyPayload", 'r', 2, "", 512},
    {Program::Power, "ConnectText", 'w', 1, kPowerConnect, kPowerConnect.size()},
    {Program::Power, "FrameHeader", 'w', 2, "0017", 4},
    {Program::Power, "FramePayload", 'w', 3, kWake, std::string(kWake).size()},
};

struct Case {
  const Transfer* transfer;
  Fault fault;
  unsigned value;  // the offset for End and Split, the burst for Eintr and Zero
  std::string name;

  std::string rule() const {
    std::string at = std::string(1, transfer->op) + "@" + std::to_string(transfer->call) + ":";
    switch (fault) {
      case Fault::End:
        return at + "end=" + std::to_string(value);
      case Fault::Split:
        return at + "short=" + std::to_string(value);
      case Fault::Eintr:
        return at + "eintr*" + std::to_string(value);
      case Fault::Error:
        return at + "error=EIO";
      case Fault::Zero:
        return at + "zero*" + std::to_string(value);
    }
    return at;
  }
  // The transfer goes through whole in the end.
  bool harmless() const {
    return fault == Fault::Split || fault == Fault::Eintr || (fault == Fault::Zero && value < kZeroWriteLimit);
  }
  // The transfer fails and the channel stays open.
  bool fails_open() const { return fault == Fault::Error || (fault == Fault::Zero && value >= kZeroWriteLimit); }
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.rule(); }

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Transfer& t : kTransfers) {
    const std::string stem = std::string(t.program == Program::Seedwell ? "Seedwell" : "Power") + "_" + t.name + "_";
    auto add = [&](Fault fault, unsigned value, const std::string& label) {
      cases.push_back({&t, fault, value, stem + label});
    };
    for (unsigned k = 0; k < t.size; ++k) {
      add(Fault::End, k, "EndAt" + std::to_string(k));
    }
    for (unsigned k = 1; k < t.size; ++k) {
      add(Fault::Split, k, "SplitAt" + std::to_string(k));
    }
    for (unsigned burst : {1U, 7U, 200U}) {
      add(Fault::Eintr, burst, "Eintr" + std::to_string(burst));
    }
    add(Fault::Error, 0, "Error");
    if (t.op == 'w') {
      add(Fault::Zero, kZeroWriteLimit - 1, "ZeroWrites" + std::to_string(kZeroWriteLimit - 1));
      add(Fault::Zero, kZeroWriteLimit, "ZeroWrites" + std::to_string(kZeroWriteLimit));
    }
  }
  return cases;
}

// True when `text` is `unit` repeated at least `times` times, and perhaps the
// start of one more: the end of the run may cut a pass short.
bool repeats(const std::string& text, const std::string& unit, std::size_t times) {
  if (unit.empty() || text.size() / unit.size() < times) {
    return false;
  }
  for (std::size_t at = 0; at < text.size(); at += unit.size()) {
    if (text.compare(at, unit.size(), unit, 0, std::min(unit.size(), text.size() - at)) != 0) {
      return false;
    }
  }
  return true;
}

// The fewest descriptors seen over a few samples: a pass holds /dev/random
// open for a moment, a leak holds it for good.
int settled_descriptors(pid_t pid) {
  int fewest = harness::open_descriptors(pid);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    fewest = std::min(fewest, harness::open_descriptors(pid));
  }
  return fewest;
}

class FaultSweep : public ::testing::TestWithParam<Case> {};

void check_seedwell(const Case& c) {
  const Transfer& t = *c.transfer;
  SandboxRun run({"--fault=" + c.rule()}, {"/usr/bin/env", "LD_PRELOAD=" QUICK_SLEEP, SEEDWELL}, 20);
  const std::string request = hex(kRequestLength + kRequestText);
  const std::string connect = hex(kMiscConnect);

  if (t.call == 1 && t.op == 'w' && !c.harmless()) {
    // The connect text did not go out whole: one pass with the filler, then exit.
    ASSERT_EQ(run.wait_exit(10), 1);
    EXPECT_THAT(run.log(), ElementsAre("E seedwell: failed to open QemuMiscPipe", kDone,
                                       "E seedwell: cannot open QemuMiscPipe, exiting"));
    EXPECT_THAT(run.credits(), ElementsAre(kNoCredit));
    EXPECT_EQ(run.heard(1), hex(kMiscConnect.substr(0, c.fault == Fault::End ? c.value : 0)));
    EXPECT_THAT(run.records("close", {{"channel", 1}}), ::testing::SizeIs(1)) << "the failed channel is closed";
    return;
  }
  ASSERT_TRUE(run.wait_for("rndaddentropy", 3, 10)) << "the schedule goes on";
  const pid_t guest = run.guest_pid();
  const int descriptors = settled_descriptors(guest);
  ASSERT_TRUE(run.wait_for("rndaddentropy", 10, 10));
  EXPECT_EQ(settled_descriptors(guest), descriptors);
  run.stop();

  const auto credits = run.credits();
  EXPECT_THAT(run.records("rndaddentropy", {{"buf_size", 512}}), ::testing::SizeIs(credits.size()));
  EXPECT_THAT(run.log(), Each(kDone));
  EXPECT_THAT(run.records("open"), ElementsAre(Event({{"kind", "open"}, {"channel", 1}, {"device", "pipe"}})))
      << "one connect only";
  const std::string heard = run.heard(1);
  ASSERT_EQ(heard.compare(0, connect.size(), connect), 0);
  const std::string requests = heard.substr(connect.size());

  if (c.harmless()) {
    EXPECT_THAT(credits, Each(kFullCredit));
    EXPECT_TRUE(repeats(requests, request, 10)) << requests;
  } else if (c.fault == Fault::End) {
    // The channel ended within pass 1: every pass injects the filler
    // uncredited, and the host heard nothing after the end.
    EXPECT_THAT(credits, Each(kNoCredit));
    std::string expected = kRequestLength + kRequestText;
    if (t.op == 'w') {
      expected = (t.call == 2 ? std::string() : kRequestLength) + t.bytes.substr(0, c.value);
    }
    EXPECT_EQ(requests, hex(expected));
  } else if (t.op == 'w') {
    // A failed length word: the host takes the text for a length no request
    // has and drops the client. A failed text: the host waits for the rest
    // of the request, the pass for its reply only a second, and the next
    // request completes the text the host expected; what follows is again no
    // length a request has. Either way later passes find the channel ended.
    EXPECT_THAT(credits, Each(kNoCredit));
    EXPECT_EQ(requests, hex(t.call == 2 ? kRequestText : kRequestLength + kRequestLength + kRequestText));
  } else {
    // A failed read leaves the stream out of frame: the first pass is not
    // credited, the next drains the rest of its reply and every later pass
    // reads its own reply in frame; requests keep going out whole.
    EXPECT_EQ(credits.front(), kNoCredit);
    EXPECT_THAT(std::vector(credits.begin() + 1, credits.end()), Each(kFullCredit));
    EXPECT_TRUE(repeats(requests, request, 10)) << requests;
  }
}

void check_power(const Case& c) {
  const Transfer& t = *c.transfer;
  SandboxRun run({"--fault=" + c.rule()}, {POWER_SERVICE, "wake", "standby"}, 20, {"ORVANE_MODULE_DIR=" MODULE_DIR});
  ASSERT_EQ(run.wait_exit(15), 0);
  const std::string connect = t.call == 1 && c.fault == Fault::End ? kPowerConnect.substr(0, c.value) : kPowerConnect;
  const std::string frames = kWakeFrame + kStandbyFrame;

  if (c.harmless()) {
    EXPECT_THAT(run.log(), IsEmpty());
    EXPECT_THAT(run.commands(), ElementsAre(kWake, kStandby));
    EXPECT_EQ(run.heard(1), hex(kPowerConnect + frames));
  } else if (t.call == 1) {
    // No pipe channel: the module falls back to the qemud socket, silently.
    EXPECT_THAT(run.log(), IsEmpty());
    EXPECT_THAT(run.commands(), ElementsAre(kWake, kStandby));
    EXPECT_EQ(run.heard(1), hex(c.fault == Fault::End ? connect : ""));
    EXPECT_THAT(run.records("qemud-connect"),
                ElementsAre(Event({{"kind", "qemud-connect"}, {"channel", 2}, {"service", "hw-control"}})));
  } else if (c.fault == Fault::End) {
    // The channel ended inside the first frame: both commands fail.
    EXPECT_THAT(run.log(), ElementsAre(kSendError, kSendError));
    EXPECT_THAT(run.commands(), IsEmpty());
    const std::string sent = t.call == 2 ? t.bytes.substr(0, c.value) : "0017" + t.bytes.substr(0, c.value);
    EXPECT_EQ(run.heard(1), hex(kPowerConnect + sent));
  } else {
    // One failed write: that frame is logged once and stops where it failed;
    // the next frame goes out whole on the same descriptor.
    EXPECT_THAT(run.log(), ElementsAre(kSendError));
    const std::string sent = t.call == 2 ? kStandbyFrame : "0017" + kStandbyFrame;
    EXPECT_EQ(run.heard(1), hex(kPowerConnect + sent));
    if (t.call == 2) {
      EXPECT_THAT(run.commands(), ElementsAre(kStandby));
    }
  }
  EXPECT_THAT(run.records("guest-exit"), ElementsAre(Event({{"kind", "guest-exit"}, {"status", 0}})));
}

TEST_P(FaultSweep, Holds) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.rule());
  if (c.transfer->program == Program::Seedwell) {
    check_seedwell(c);
  } else {
    check_power(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Transfers, FaultSweep, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

// The qemud handshake, from the relay's side: it hangs up after every prefix
// of the service name, and answers in each wrong or awkward way.
struct HandshakeCase {
  std::string name;
  std::vector<std::string> options;
  bool accepted;
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.options.front(); }

std::vector<HandshakeCase> handshake_cases() {
  std::vector<HandshakeCase> cases;
  for (unsigned k = 0; k < std::string("hw-control").size(); ++k) {
    cases.push_back({"HangUpAfterNameByte" + std::to_string(k), {"--qemud-take=" + std::to_string(k)}, false});
  }
  for (const char* answer : {"none", "half", "reset", "lower", "reversed"}) {
    cases.push_back({std::string("Answer_") + answer, {std::string("--qemud=") + answer}, false});
  }
  for (const char* answer : {"normal", "split", "extra"}) {
    cases.push_back({std::string("Answer_") + answer, {std::string("--qemud=") + answer}, true});
  }
  return cases;
}

class HandshakeSweep : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeSweep, Holds) {
  const HandshakeCase& c = GetParam();
  std::vector<std::string> options{"--refuse=qemud:hw-control"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  SandboxRun run(options, {POWER_SERVICE, "wake", "standby"}, 20, {"ORVANE_MODULE_DIR=" MODULE_DIR});
  ASSERT_EQ(run.wait_exit(15), 0);
  if (c.accepted) {
    EXPECT_THAT(run.log(), IsEmpty());
    EXPECT_THAT(run.commands(), ElementsAre(kWake, kStandby));
  } else {
    EXPECT_THAT(run.log(), ElementsAre(kConnectError, kSendError, kSendError));
    EXPECT_THAT(run.commands(), IsEmpty());
  }
  if (c.options.front().rfind("--qemud-take=", 0) == 0) {
    const std::size_t k = std::stoul(c.options.front().substr(13));
    EXPECT_THAT(run.records("qemud-hang-up"),
                ElementsAre(Event({{"kind", "qemud-hang-up"}, {"heard", std::string("hw-control").substr(0, k)}})));
  }
}

INSTANTIATE_TEST_SUITE_P(Qemud, HandshakeSweep, ::testing::ValuesIn(handshake_cases()),
                         [](const ::testing::TestParamInfo<HandshakeCase>& param) { return param.param.name; });

}  // namespace
