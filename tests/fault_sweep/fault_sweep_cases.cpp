#include "tests/fault_sweep/fault_sweep_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pipe/pipe.h"
#include "tests/integration/sandbox_harness.h"

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace sweep {
namespace {

using harness::hex;

constexpr const char* kDone = "I seedwell: done populating /dev/random";
constexpr int kFullCredit = 4096;
constexpr int kNoCredit = 0;
constexpr const char* kConnectError = "E emulator PowerHAL: Error connecting to qemud hw-control service";
constexpr const char* kSendError = "E emulator PowerHAL: Error sending power command to qemud hw-control service";
constexpr const char* kWake = "power:screen_state:wake";
constexpr const char* kStandby = "power:screen_state:standby";
constexpr const char* kService = "hw-control";
// write_all gives up after this many zero-byte writes in a row.
constexpr unsigned kZeroWriteLimit = kMaxZeroWrites;

using namespace std::string_literals;
const std::string kMiscConnect = "pipe:QemuMiscPipe\0"s;
const std::string kRequestLength = "\x0f\0\0\0"s;
const std::string kRequestText = "get_random=512\0"s;
const std::string kPowerConnect = "pipe:qemud:hw-control\0"s;
const std::string kWakeFrame = "0017"s + kWake;
const std::string kStandbyFrame = "001a"s + kStandby;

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

std::vector<int> entropy_counts(const Outcome& o) {
  std::vector<int> counts;
  for (const Credit& credit : o.credits) {
    counts.push_back(credit.entropy_count);
  }
  return counts;
}

void check_seedwell(const Case& c, const Outcome& o) {
  const Transfer& t = *c.transfer;
  const std::string request = hex(kRequestLength + kRequestText);
  const std::string connect = hex(kMiscConnect);
  const std::vector<int> credits = entropy_counts(o);

  if (t.call == 1 && t.op == 'w' && !c.harmless()) {
    // The connect text did not go out whole: one pass with the filler, then exit.
    ASSERT_EQ(o.exit_status, 1);
    EXPECT_THAT(o.log, ElementsAre("E seedwell: failed to open QemuMiscPipe", kDone,
                                   "E seedwell: cannot open QemuMiscPipe, exiting"));
    EXPECT_THAT(credits, ElementsAre(kNoCredit));
    EXPECT_EQ(o.heard(1), hex(kMiscConnect.substr(0, c.fault == Fault::End ? c.value : 0)));
    EXPECT_THAT(o.events("close", {{"channel", 1}}), SizeIs(1)) << "the failed channel is closed";
    return;
  }
  ASSERT_GE(credits.size(), 10U) << "the schedule goes on";
  EXPECT_EQ(o.exit_status, std::nullopt) << "seedwell keeps its schedule";
  ASSERT_THAT(o.descriptors, SizeIs(2));
  // A count that could not be taken is -1: it proves nothing either way.
  ASSERT_THAT(o.descriptors, Each(Ge(0))) << "descriptors after 3 and after 10 passes";
  EXPECT_EQ(o.descriptors[1], o.descriptors[0]) << "descriptors after 3 and after 10 passes";

  for (const Credit& credit : o.credits) {
    EXPECT_EQ(credit.buf_size, 512);
  }
  EXPECT_THAT(o.log, Each(kDone));
  EXPECT_THAT(o.events("open"), ElementsAre(Event({{"kind", "open"}, {"channel", 1}, {"device", "pipe"}})))
      << "one connect only";
  const std::string heard = o.heard(1);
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

void check_power(const Case& c, const Outcome& o) {
  const Transfer& t = *c.transfer;
  ASSERT_EQ(o.exit_status, 0);
  const std::string connect = t.call == 1 && c.fault == Fault::End ? kPowerConnect.substr(0, c.value) : kPowerConnect;
  const std::string frames = kWakeFrame + kStandbyFrame;

  if (c.harmless()) {
    EXPECT_THAT(o.log, IsEmpty());
    EXPECT_THAT(o.commands(), ElementsAre(kWake, kStandby));
    EXPECT_EQ(o.heard(1), hex(kPowerConnect + frames));
  } else if (t.call == 1) {
    // No pipe channel: the module falls back to the qemud socket, silently.
    EXPECT_THAT(o.log, IsEmpty());
    EXPECT_THAT(o.commands(), ElementsAre(kWake, kStandby));
    EXPECT_EQ(o.heard(1), hex(c.fault == Fault::End ? connect : ""));
    EXPECT_THAT(o.events("qemud-connect"),
                ElementsAre(Event({{"kind", "qemud-connect"}, {"channel", 2}, {"service", kService}})));
  } else if (c.fault == Fault::End) {
    // The channel ended inside the first frame: both commands fail.
    EXPECT_THAT(o.log, ElementsAre(kSendError, kSendError));
    EXPECT_THAT(o.commands(), IsEmpty());
    const std::string sent = t.call == 2 ? t.bytes.substr(0, c.value) : "0017" + t.bytes.substr(0, c.value);
    EXPECT_EQ(o.heard(1), hex(kPowerConnect + sent));
  } else {
    // One failed write: that frame is logged once and stops where it failed;
    // the next frame goes out whole on the same descriptor.
    EXPECT_THAT(o.log, ElementsAre(kSendError));
    const std::string sent = t.call == 2 ? kStandbyFrame : "0017" + kStandbyFrame;
    EXPECT_EQ(o.heard(1), hex(kPowerConnect + sent));
    if (t.call == 2) {
      EXPECT_THAT(o.commands(), ElementsAre(kStandby));
    }
  }
}

}  // namespace

std::string Case::rule() const {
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

bool Case::harmless() const {
  return fault == Fault::Split || fault == Fault::Eintr || (fault == Fault::Zero && value < kZeroWriteLimit);
}

bool Case::fails_open() const { return fault == Fault::Error || (fault == Fault::Zero && value >= kZeroWriteLimit); }

std::vector<std::string> HandshakeCase::options() const {
  std::vector<std::string> all{"--refuse=qemud:hw-control"};
  all.insert(all.end(), answer.begin(), answer.end());
  return all;
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.rule(); }
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.answer.front(); }

std::vector<Case> transfer_cases() {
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

std::vector<HandshakeCase> handshake_cases() {
  std::vector<HandshakeCase> cases;
  for (unsigned k = 0; k < std::string(kService).size(); ++k) {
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

void list_cases(std::ostream& out) {
  const auto line = [&](const std::string& name, Program program, const std::vector<std::string>& options) {
    out << name << '\t' << (program == Program::Seedwell ? "seedwell" : "power");
    for (const std::string& option : options) {
      out << '\t' << option;
    }
    out << '\n';
  };
  for (const Case& c : transfer_cases()) {
    line("Transfers/FaultSweep.Holds/" + c.name, c.program(), c.options());
  }
  for (const HandshakeCase& c : handshake_cases()) {
    line("Qemud/HandshakeSweep.Holds/" + c.name, c.program(), c.options());
  }
}

std::vector<Event> Outcome::events(const std::string& kind, const Event& fields) const {
  std::vector<Event> matching;
  for (const Event& event : records) {
    if (event.value("kind", "") != kind) {
      continue;
    }
    if (harness::includes(event, fields)) {
      matching.push_back(event);
    }
  }
  return matching;
}

std::string Outcome::heard(unsigned channel) const {
  std::string bytes;
  for (const Event& event : events("write", {{"channel", channel}})) {
    bytes += event.value("hex", "");
  }
  return bytes;
}

std::vector<std::string> Outcome::commands() const {
  std::vector<std::string> texts;
  for (const Event& event : events("command")) {
    texts.push_back(event.value("text", ""));
  }
  return texts;
}

Event to_json(const Outcome& outcome) {
  Event credits = Event::array();
  for (const Credit& credit : outcome.credits) {
    credits.push_back({credit.entropy_count, credit.buf_size});
  }
  Event json{{"exit_status", outcome.exit_status ? Event(*outcome.exit_status) : Event(nullptr)},
             {"log", outcome.log},
             {"credits", credits},
             {"records", outcome.records},
             {"descriptors", outcome.descriptors}};
  if (!outcome.error.empty()) {
    json["error"] = outcome.error;
  }
  return json;
}

bool from_json(const Event& json, Outcome& outcome, std::string& why) {
  const auto list = [&](const char* field) { return json.contains(field) && json[field].is_array(); };
  if (json.is_discarded() || !json.is_object() || !list("log") || !list("credits") || !list("records") ||
      !list("descriptors") || !json.contains("exit_status")) {
    why = "it is not an outcome";
    return false;
  }
  if (json.contains("error")) {
    outcome.error = json["error"].is_string() ? json["error"].get<std::string>() : "an error that is not a text";
  }
  if (json["exit_status"].is_number_integer()) {
    outcome.exit_status = json["exit_status"].get<int>();
  }
  for (const auto& line : json["log"]) {
    outcome.log.push_back(line.is_string() ? line.get<std::string>() : "");
  }
  for (const auto& credit : json["credits"]) {
    if (!credit.is_array() || credit.size() != 2 || !credit[0].is_number_integer() || !credit[1].is_number_integer()) {
      why = "it has a credit that is not [count, size]";
      return false;
    }
    outcome.credits.push_back({credit[0].get<int>(), credit[1].get<int>()});
  }
  for (const auto& event : json["records"]) {
    outcome.records.push_back(event);
  }
  for (const auto& count : json["descriptors"]) {
    outcome.descriptors.push_back(count.is_number_integer() ? count.get<int>() : -1);
  }
  return true;
}

void check(const Case& c, const Outcome& outcome) {
  SCOPED_TRACE(c.rule());
  ASSERT_EQ(outcome.error, "") << "the case did not run as the sweep runs it";
  if (c.program() == Program::Seedwell) {
    check_seedwell(c, outcome);
  } else {
    check_power(c, outcome);
  }
}

void check(const HandshakeCase& c, const Outcome& o) {
  ASSERT_EQ(o.error, "") << "the case did not run as the sweep runs it";
  ASSERT_EQ(o.exit_status, 0);
  if (c.accepted) {
    EXPECT_THAT(o.log, IsEmpty());
    EXPECT_THAT(o.commands(), ElementsAre(kWake, kStandby));
  } else {
    EXPECT_THAT(o.log, ElementsAre(kConnectError, kSendError, kSendError));
    EXPECT_THAT(o.commands(), IsEmpty());
  }
  if (c.answer.front().rfind("--qemud-take=", 0) == 0) {
    const std::size_t k = std::stoul(c.answer.front().substr(13));
    EXPECT_THAT(o.events("qemud-hang-up"),
                ElementsAre(Event({{"kind", "qemud-hang-up"}, {"heard", std::string(kService).substr(0, k)}})));
  }
}

}  // namespace sweep
