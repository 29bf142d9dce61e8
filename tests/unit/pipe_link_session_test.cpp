// The host's side of the pipe link, frame by frame: each promise of
// pipe_link_protocol.h held at its bound and one past it, with the session
// driving a real simulated host and its answers recorded as the machine
// would get them.

#include "host/link/pipe_link_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"
#include "tests/fakes/machine_end.h"

using emuhost::EmulatorHost;
using emuhost::PipeLinkSession;
using pipe_link::FrameHeader;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

using Sent = fakes::SentFrame<FrameHeader>;

// Takes the four bytes as they lie in memory, which is low byte first on a little-endian machine.
// The explicit length keeps the zero bytes: 15 becomes 0f 00 00 00.
std::string le32(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The closing NUL is part of the message, so size() is 18: 17 characters and the NUL.
const std::string kConnect = std::string("pipe:QemuMiscPipe") + '\0';
// The length in front counts the text and its NUL, 14 + 1 = 15, but not its own four bytes, so the
// whole request is 19 bytes. Its answer begins with le32(512), which is why the tests read 4
// bytes.
const std::string kMiscRequest = le32(15) + "get_random=512" + '\0';

class PipeLinkSessionTest : public ::testing::Test {
 protected:
  void start(emuhost::HostConfig config = {}) {
    // The session releases its channels on the host it was made with.
    session.reset();
    host = std::make_unique<EmulatorHost>(std::move(config), events);
    host->on_readable([this](unsigned id) { readable.insert(id); });
    session = std::make_unique<PipeLinkSession>(
        *host, [this](const FrameHeader& header, std::span<const char> data) { return machine.send(header, data); });
  }
  void SetUp() override { start(); }
  void TearDown() override {
    session.reset();
    host->on_readable(nullptr);
  }

  // Checks and takes one frame, as the link does: the reason the link
  // ends, or "".
  std::string frame(pipe_link::Kind kind, std::uint32_t channel, std::uint32_t request, std::int32_t value = 0,
                    const std::string& payload = "") {
    const FrameHeader header{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())};
    return fakes::hand_frame(*session, header, payload);
  }
  // Serves the channels the host said may have become readable, as the
  // link does on its wake-up.
  bool wake() {
    std::set<unsigned> ready;
    ready.swap(readable);
    bool machine_there = true;
    for (const unsigned id : ready) {
      machine_there = session->serve_readable(id) && machine_there;
    }
    return machine_there;
  }
  // The frames sent since the last call.
  std::vector<Sent> answers() {
    std::vector<Sent> taken;
    taken.swap(machine.sent);
    return taken;
  }
  // A channel bound to the misc service; its number.
  std::uint32_t open_misc(std::uint32_t request) {
    EXPECT_EQ(frame(pipe_link::kOpen, 0, request), "");
    const std::uint32_t channel = answers().at(0).header.channel;
    EXPECT_EQ(frame(pipe_link::kWrite, channel, request + 1, 0, kConnect), "");
    EXPECT_EQ(answers().at(0).header.value, static_cast<std::int32_t>(kConnect.size()));
    return channel;
  }

  emuhost::EventLog events{-1};
  std::unique_ptr<EmulatorHost> host;
  std::unique_ptr<PipeLinkSession> session;
  fakes::MachineEnd<FrameHeader> machine;
  std::set<unsigned> readable;
};

TEST(PipeLinkHeader, EachFieldIsCheckedAtItsBoundAndOnePast) {
  struct Case {
    const char* name;
    FrameHeader header;
    const char* wrong;  // "" when the header passes
  };
  constexpr std::uint32_t kWrite = pipe_link::kMaxWrite;
  constexpr auto kRead = static_cast<std::int32_t>(pipe_link::kMaxRead);
  const std::vector<Case> cases{
      {"a plain open", {pipe_link::kOpen, {}, 0, 1, 0, 0}, ""},
      {"the first reserved byte", {pipe_link::kOpen, {1, 0, 0}, 0, 1, 0, 0}, "reserved bytes not zero"},
      {"the second reserved byte", {pipe_link::kOpen, {0, 1, 0}, 0, 1, 0, 0}, "reserved bytes not zero"},
      {"the third reserved byte", {pipe_link::kOpen, {0, 0, 1}, 0, 1, 0, 0}, "reserved bytes not zero"},
      {"an open naming a channel", {pipe_link::kOpen, {}, 3, 1, 0, 0}, "an open names a channel"},
      {"a write of nothing", {pipe_link::kWrite, {}, 1, 1, 0, 0}, "a write of 0 bytes"},
      {"a write of one byte", {pipe_link::kWrite, {}, 1, 1, 0, 1}, ""},
      {"a write at the bound", {pipe_link::kWrite, {}, 1, 1, 0, kWrite}, ""},
      {"a write one past the bound", {pipe_link::kWrite, {}, 1, 1, 0, kWrite + 1}, "a write of 65537 bytes"},
      {"a read of nothing", {pipe_link::kRead, {}, 1, 1, 0, 0}, "a read of 0 bytes"},
      {"a read of less than nothing", {pipe_link::kRead, {}, 1, 1, -1, 0}, "a read of -1 bytes"},
      {"a read of one byte", {pipe_link::kRead, {}, 1, 1, 1, 0}, ""},
      {"a read at the bound", {pipe_link::kRead, {}, 1, 1, kRead, 0}, ""},
      {"a read one past the bound", {pipe_link::kRead, {}, 1, 1, kRead + 1, 0}, "a read of 65537 bytes"},
      {"a poll that asks nothing", {pipe_link::kPoll, {}, 1, 1, 0, 0}, ""},
      {"a notifying poll", {pipe_link::kPoll, {}, 1, 1, pipe_link::kPollNotify, 0}, ""},
      {"a poll with another value", {pipe_link::kPoll, {}, 1, 1, 2, 0}, "a poll with value 2"},
      {"a poll with a negative value", {pipe_link::kPoll, {}, 1, 1, -1, 0}, "a poll with value -1"},
      {"a value on an open", {pipe_link::kOpen, {}, 0, 1, 1, 0}, "a value on kind 111"},
      {"a value on a write", {pipe_link::kWrite, {}, 1, 1, 1, 1}, "a value on kind 119"},
      {"a value on an interrupt", {pipe_link::kInterrupt, {}, 1, 1, 1, 0}, "a value on kind 105"},
      {"a value on a release", {pipe_link::kRelease, {}, 1, 1, 1, 0}, "a value on kind 99"},
      {"a payload on a read", {pipe_link::kRead, {}, 1, 1, 4, 1}, "a payload of 1 bytes on kind 114"},
      {"a read now of nothing", {pipe_link::kReadNow, {}, 1, 1, 0, 0}, "a read of 0 bytes"},
      {"a read now at the bound", {pipe_link::kReadNow, {}, 1, 1, kRead, 0}, ""},
      {"a read now one past the bound", {pipe_link::kReadNow, {}, 1, 1, kRead + 1, 0}, "a read of 65537 bytes"},
      {"a payload on a read now", {pipe_link::kReadNow, {}, 1, 1, 4, 1}, "a payload of 1 bytes on kind 110"},
      {"a payload on a poll", {pipe_link::kPoll, {}, 1, 1, 0, 1}, "a payload of 1 bytes on kind 112"},
      {"a payload on an open", {pipe_link::kOpen, {}, 0, 1, 0, 1}, "a payload of 1 bytes on kind 111"},
      {"a payload on an interrupt", {pipe_link::kInterrupt, {}, 1, 1, 0, 1}, "a payload of 1 bytes on kind 105"},
      {"a payload on a release", {pipe_link::kRelease, {}, 1, 1, 0, 1}, "a payload of 1 bytes on kind 99"},
      {"an answer from the machine", {pipe_link::kAnswer, {}, 1, 1, 0, 0}, "unknown kind 97"},
      {"a readable frame from the machine", {pipe_link::kReadable, {}, 1, 1, 0, 0}, "unknown kind 82"},
      {"an unknown kind", {'x', {}, 1, 1, 0, 0}, "unknown kind 120"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PipeLinkSession::check_header(c.header), c.wrong) << c.name;
  }
}

TEST_F(PipeLinkSessionTest, OpenGivesANewChannelOrTheHostsErrorAndNoChannel) {
  EXPECT_EQ(frame(pipe_link::kOpen, 0, 7), "");
  const std::vector<Sent> opened = answers();
  ASSERT_THAT(opened, SizeIs(1));
  EXPECT_EQ(opened[0].header.kind, pipe_link::kAnswer);
  EXPECT_EQ(opened[0].header.request, 7U);
  EXPECT_EQ(opened[0].header.value, 0);
  // Zero is kept for "no channel", which is what a refused open carries below.
  EXPECT_GT(opened[0].header.channel, 0U);

  emuhost::HostConfig refusing;
  // Makes the simulated host fail its opens, so that the session has a host error to pass on,
  // negated, in the answer's value.
  refusing.pipe_open_error = EACCES;
  start(refusing);
  // The refusal travels in the answer. frame() still returns "", because a failed open does not
  // end the link.
  EXPECT_EQ(frame(pipe_link::kOpen, 0, 8), "");
  const std::vector<Sent> refused = answers();
  ASSERT_THAT(refused, SizeIs(1));
  EXPECT_EQ(refused[0].header.value, -EACCES);
  EXPECT_EQ(refused[0].header.channel, 0U);
  // Nothing was opened: no channel, not even 0, is the machine's to use.
  EXPECT_EQ(frame(pipe_link::kRead, 0, 9, 4), "channel 0 is not open");
}

TEST_F(PipeLinkSessionTest, OpensStopAtTheChannelBoundWithEmfileUntilOneIsReleased) {
  for (std::uint32_t i = 0; i < pipe_link::kMaxChannels; ++i) {
    // Request numbers may start at 0 and count up freely here, because an open is answered at once
    // and does not wait.
    ASSERT_EQ(frame(pipe_link::kOpen, 0, i), "");
    ASSERT_EQ(answers().at(0).header.value, 0) << "open " << i;
  }
  ASSERT_EQ(frame(pipe_link::kOpen, 0, 1000), "");
  const Sent refused = answers().at(0);
  EXPECT_EQ(refused.header.value, -EMFILE);
  EXPECT_EQ(refused.header.channel, 0U);
  // Channel 1 is one of those just opened. The release sends an answer of its own, which is
  // discarded so that the next at(0) is the answer to the open.
  ASSERT_EQ(frame(pipe_link::kRelease, 1, 1001), "");
  (void)answers();
  ASSERT_EQ(frame(pipe_link::kOpen, 0, 1002), "");
  EXPECT_EQ(answers().at(0).header.value, 0);
}

TEST_F(PipeLinkSessionTest, WaitingReadsAndNotifyingPollsShareOneBoundAnsweredWithEagain) {
  struct Case {
    const char* name;
    std::size_t reads;  // waiting on the first channel
    bool poll;          // and a notifying poll waiting on the second
    pipe_link::Kind last;
    bool ready = false;  // the last request's channel has its answer waiting
  };
  const std::vector<Case> cases{
      {"reads up to the bound, then a read", pipe_link::kMaxWaiting, false, pipe_link::kRead},
      {"reads and a poll up to the bound, then a read", pipe_link::kMaxWaiting - 1, true, pipe_link::kRead},
      {"reads up to the bound, then a poll", pipe_link::kMaxWaiting, false, pipe_link::kPoll},
      {"reads and a poll up to the bound, then a poll", pipe_link::kMaxWaiting - 1, true, pipe_link::kPoll},
      {"reads up to the bound, then a read whose bytes are there", pipe_link::kMaxWaiting, false, pipe_link::kRead,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const std::uint32_t first = open_misc(1);
    const std::uint32_t second = open_misc(3);
    for (std::uint32_t i = 0; i < c.reads; ++i) {
      ASSERT_EQ(frame(pipe_link::kRead, first, 100 + i, 4), "");
    }
    if (c.poll) {
      ASSERT_EQ(frame(pipe_link::kPoll, second, 99, pipe_link::kPollNotify), "");
      ASSERT_EQ(answers().at(0).header.value, 0);
    }
    EXPECT_THAT(answers(), IsEmpty()) << "every request up to the bound waits";
    if (c.ready) {
      ASSERT_EQ(frame(pipe_link::kWrite, second, 98, 0, kMiscRequest), "");
      ASSERT_EQ(answers().at(0).header.value, static_cast<std::int32_t>(kMiscRequest.size()));
    }
    const std::int32_t value = c.last == pipe_link::kRead ? 4 : pipe_link::kPollNotify;
    ASSERT_EQ(frame(c.last, c.last == pipe_link::kRead ? second : first, 50, value), "");
    const std::vector<Sent> refused = answers();
    ASSERT_THAT(refused, SizeIs(1));
    EXPECT_EQ(refused[0].header.request, 50U);
    if (c.ready) {
      EXPECT_EQ(refused[0].header.value, 4) << "a read that need not wait is answered at the bound";
      EXPECT_EQ(refused[0].payload, le32(512));
    } else {
      EXPECT_EQ(refused[0].header.value, -EAGAIN);
    }
  }
}

TEST_F(PipeLinkSessionTest, PollAnswersWhatItFoundAndRegistersOnlyWhenAskedAndOnlyTheLatest) {
  // Nothing to read: a poll that does not ask to be told leaves nothing
  // behind, even once its channel becomes readable.
  const std::uint32_t quiet = open_misc(20);
  ASSERT_EQ(frame(pipe_link::kPoll, quiet, 22, 0), "");
  EXPECT_EQ(answers().at(0).header.value, 0);
  // The reply makes the host report this channel, so the wake() below really serves it and the
  // silence afterwards says something.
  ASSERT_EQ(frame(pipe_link::kWrite, quiet, 23, 0, kMiscRequest), "");
  (void)answers();
  ASSERT_TRUE(wake());
  EXPECT_THAT(answers(), IsEmpty()) << "no notification was asked for";

  const std::uint32_t channel = open_misc(1);
  ASSERT_EQ(frame(pipe_link::kPoll, channel, 10, 0), "");
  EXPECT_EQ(answers().at(0).header.value, 0);
  // Two notifying polls: the later replaces the earlier.
  ASSERT_EQ(frame(pipe_link::kPoll, channel, 11, pipe_link::kPollNotify), "");
  ASSERT_EQ(frame(pipe_link::kPoll, channel, 12, pipe_link::kPollNotify), "");
  // Both polls were answered on the spot. The replaced one is owed nothing more, so dropping it
  // leaves no request without an answer.
  EXPECT_THAT(answers(), SizeIs(2));
  // Still nothing to read: no notification yet, whatever wakes the link.
  EXPECT_TRUE(session->serve_readable(channel));
  EXPECT_THAT(answers(), IsEmpty());
  ASSERT_EQ(frame(pipe_link::kWrite, channel, 13, 0, kMiscRequest), "");
  (void)answers();
  ASSERT_TRUE(wake());
  const std::vector<Sent> told = answers();
  ASSERT_THAT(told, SizeIs(1));
  EXPECT_EQ(told[0].header.kind, pipe_link::kReadable);
  // The notification carries the number of the poll that asked for it: 12, the later one, and not
  // 11.
  EXPECT_EQ(told[0].header.request, 12U);
  EXPECT_EQ(told[0].header.channel, channel);
  // Told once: a later wake-up sends nothing more.
  EXPECT_TRUE(session->serve_readable(channel));
  EXPECT_THAT(answers(), IsEmpty());
  // With bytes waiting, a poll answers readable and registers nothing.
  ASSERT_EQ(frame(pipe_link::kPoll, channel, 14, pipe_link::kPollNotify), "");
  const std::vector<Sent> found = answers();
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(found[0].header.kind, pipe_link::kAnswer);
  // Polling takes no bytes: the reply written before request 13 was answered is still unread, so
  // this poll finds it and says so in an answer instead of a notification.
  EXPECT_EQ(found[0].header.value, pipe_link::kPollReadable);
}

// A non-blocking read never waits at the host, not even at the waiting
// bound: what is there is given, else -EAGAIN, and nothing stays behind.
TEST_F(PipeLinkSessionTest, AReadNowIsAnsweredAtOnceWithTheBytesThereOrEagain) {
  const std::uint32_t channel = open_misc(1);
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 10, 4), "");
  std::vector<Sent> got = answers();
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].header.value, -EAGAIN);
  ASSERT_EQ(frame(pipe_link::kWrite, channel, 11, 0, kMiscRequest), "");
  (void)answers();
  ASSERT_TRUE(wake());
  EXPECT_THAT(answers(), IsEmpty()) << "the read now left nothing waiting";
  // Its number is free at once: a blocking read may take it.
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 10, 4), "");
  got = answers();
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].header.request, 10U);
  EXPECT_EQ(got[0].header.value, 4);
  EXPECT_EQ(got[0].payload, le32(512));
  // The reply's rest, 512 bytes, in two reads now; then none is there.
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 12, 500), "");
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 13, 500), "");
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 14, 500), "");
  got = answers();
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_EQ(got[0].header.value, 500);
  EXPECT_EQ(got[1].header.value, 12);
  EXPECT_EQ(got[2].header.value, -EAGAIN);
  // At the waiting bound it is answered as before.
  for (std::uint32_t i = 0; i < pipe_link::kMaxWaiting; ++i) {
    ASSERT_EQ(frame(pipe_link::kRead, channel, 100 + i, 4), "");
  }
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 20, 4), "");
  got = answers();
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(got[0].header.value, -EAGAIN);
}

// A read now is one of its channel's reads only when bytes are there: a
// numbered read fault lands on the read it names, and its error or EINTR
// is the answer, never an end.
TEST_F(PipeLinkSessionTest, AReadNowTakesItsReadsFaultAndCountsOnlyWhenBytesAreThere) {
  emuhost::HostConfig config;
  config.rules = {{emuhost::TransferRule::Op::Read, 2, 1, emuhost::TransferRule::Action::Error, EIO},
                  {emuhost::TransferRule::Op::Read, 3, 1, emuhost::TransferRule::Action::Eintr, 0}};
  start(std::move(config));
  const std::uint32_t channel = open_misc(1);
  ASSERT_EQ(frame(pipe_link::kReadNow, channel, 10, 4), "");
  ASSERT_EQ(frame(pipe_link::kWrite, channel, 11, 0, kMiscRequest), "");
  (void)answers();
  for (const std::uint32_t request : {12U, 13U, 14U, 15U}) {
    ASSERT_EQ(frame(pipe_link::kReadNow, channel, request, 4), "");
  }
  const std::vector<Sent> got = answers();
  ASSERT_THAT(got, SizeIs(4));
  EXPECT_EQ(got[0].header.value, 4) << "the first read with bytes there is the channel's first read";
  EXPECT_EQ(got[1].header.value, -EIO);
  EXPECT_EQ(got[2].header.value, -EINTR);
  EXPECT_EQ(got[3].header.value, 4);
}

TEST_F(PipeLinkSessionTest, InterruptEndsOnlyTheWaitingReadItNamesOnItsChannelAndOnlyOnce) {
  const std::uint32_t first = open_misc(1);
  const std::uint32_t second = open_misc(3);
  ASSERT_EQ(frame(pipe_link::kRead, first, 10, 4), "");
  // The right number on the wrong channel, and an unknown number: nothing.
  ASSERT_EQ(frame(pipe_link::kInterrupt, second, 10), "");
  ASSERT_EQ(frame(pipe_link::kInterrupt, first, 11), "");
  EXPECT_THAT(answers(), IsEmpty());
  // An interrupt carries the number of the read it is meant to end, not one of its own. What comes
  // back is that read's answer with -EINTR; the interrupt itself gets none.
  ASSERT_EQ(frame(pipe_link::kInterrupt, first, 10), "");
  const std::vector<Sent> interrupted = answers();
  ASSERT_THAT(interrupted, SizeIs(1));
  EXPECT_EQ(interrupted[0].header.request, 10U);
  EXPECT_EQ(interrupted[0].header.value, -EINTR);
  // Bytes that come later answer no interrupted read.
  ASSERT_EQ(frame(pipe_link::kWrite, first, 12, 0, kMiscRequest), "");
  (void)answers();
  ASSERT_TRUE(wake());
  EXPECT_THAT(answers(), IsEmpty());
  // The number is free again, and the bytes wait for the next read.
  ASSERT_EQ(frame(pipe_link::kRead, first, 10, 4), "");
  // Answered from within the request, without a wake-up, because the reply was kept when no read
  // was there to take it.
  EXPECT_EQ(answers().at(0).payload, le32(512));
}

TEST_F(PipeLinkSessionTest, ReleaseAnswersItsChannelsWaitingReadsAndForgetsItsPoll) {
  const std::uint32_t first = open_misc(1);
  const std::uint32_t second = open_misc(3);
  ASSERT_EQ(frame(pipe_link::kRead, first, 10, 4), "");
  ASSERT_EQ(frame(pipe_link::kRead, second, 11, 4), "");
  ASSERT_EQ(frame(pipe_link::kPoll, first, 12, pipe_link::kPollNotify), "");
  (void)answers();
  // The waiting read is answered before the release. The read of the second channel, request 11,
  // is not among the answers.
  ASSERT_EQ(frame(pipe_link::kRelease, first, 13), "");
  const std::vector<Sent> released = answers();
  ASSERT_THAT(released, SizeIs(2));
  EXPECT_EQ(released[0].header.request, 10U);
  EXPECT_EQ(released[0].header.value, -EBADF);
  EXPECT_EQ(released[1].header.request, 13U);
  EXPECT_EQ(released[1].header.value, 0);
  // No notification for a channel that is gone, and the other's read waits on.
  (void)session->serve_readable(first);
  (void)wake();
  EXPECT_THAT(answers(), IsEmpty());
  // Using the channel after its release ends the link with a reason; it is not answered with an
  // error value.
  EXPECT_EQ(frame(pipe_link::kWrite, first, 14, 0, "x"), "channel " + std::to_string(first) + " is not open");
}

TEST_F(PipeLinkSessionTest, ServingAChannelAnswersItsOwnReadsAndNoOtherChannels) {
  const std::uint32_t first = open_misc(1);
  const std::uint32_t second = open_misc(3);
  ASSERT_EQ(frame(pipe_link::kRead, first, 10, 4), "");
  ASSERT_EQ(frame(pipe_link::kRead, second, 11, 4), "");
  ASSERT_EQ(frame(pipe_link::kWrite, first, 12, 0, kMiscRequest), "");
  ASSERT_EQ(frame(pipe_link::kWrite, second, 13, 0, kMiscRequest), "");
  (void)answers();
  // Called directly, because wake() would serve both channels, each of which has bytes and a read
  // waiting. That request 10 is answered only now also shows that the write before it did not
  // answer the read.
  ASSERT_TRUE(session->serve_readable(first));
  const std::vector<Sent> served = answers();
  ASSERT_THAT(served, SizeIs(1));
  EXPECT_EQ(served[0].header.request, 10U);
  EXPECT_EQ(served[0].header.channel, first);
  EXPECT_EQ(served[0].header.value, 4);
  EXPECT_EQ(served[0].payload, le32(512));
}

TEST_F(PipeLinkSessionTest, MachineThatTakesNoAnswersIsReportedAndIsSentNothingMore) {
  const std::uint32_t channel = open_misc(1);
  ASSERT_EQ(frame(pipe_link::kRead, channel, 10, 4), "");
  ASSERT_EQ(frame(pipe_link::kPoll, channel, 11, pipe_link::kPollNotify), "");
  (void)answers();
  machine.takes = false;
  const int before = machine.send_calls;
  EXPECT_EQ(frame(pipe_link::kWrite, channel, 12, 0, kMiscRequest), "the machine does not take its answers");
  EXPECT_FALSE(wake()) << "the link must end";
  EXPECT_EQ(machine.send_calls, before + 1) << "nothing is tried after the first send that failed";
}

TEST_F(PipeLinkSessionTest, NoTwoWaitingRequestsShareANumber) {
  struct Case {
    const char* name;
    pipe_link::Kind first;
    bool same_channel;
    pipe_link::Kind second;
    const char* wrong;
  };
  const std::vector<Case> cases{
      {"two reads", pipe_link::kRead, true, pipe_link::kRead, "request 9 is in use"},
      {"a read, then a notifying poll", pipe_link::kRead, false, pipe_link::kPoll, "request 9 is in use"},
      {"a notifying poll, then a read", pipe_link::kPoll, false, pipe_link::kRead, "request 9 is in use"},
      {"notifying polls of two channels", pipe_link::kPoll, false, pipe_link::kPoll, "request 9 is in use"},
      {"a poll replacing its channel's own", pipe_link::kPoll, true, pipe_link::kPoll, ""},
      {"a read, then a read now", pipe_link::kRead, true, pipe_link::kReadNow, "request 9 is in use"},
      {"a notifying poll, then a read now", pipe_link::kPoll, false, pipe_link::kReadNow, "request 9 is in use"},
  };
  const auto value_of = [](pipe_link::Kind kind) { return pipe_link::is_read(kind) ? 4 : pipe_link::kPollNotify; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const std::uint32_t first = open_misc(1);
    const std::uint32_t second = open_misc(3);
    ASSERT_EQ(frame(c.first, first, 9, value_of(c.first)), "");
    EXPECT_EQ(frame(c.second, c.same_channel ? first : second, 9, value_of(c.second)), c.wrong);
  }
}

}  // namespace

namespace {

TEST(HostChannelBounds, TheLongestHwControlFrameFitsTheUnservedBound) {
  // A frame of 65,535 bytes and its four digits is 64 KiB and 3 bytes: a
  // guest writes it as the most one write carries, then the rest. The host
  // holds the first part unserved (no frame is whole yet), and must still
  // take the rest, or the frame could never finish.
  emuhost::EventLog events{-1};
  EmulatorHost host({}, events);
  const int id = host.pipe_open("qemu_pipe");
  ASSERT_GT(id, 0);
  const auto channel = static_cast<unsigned>(id);
  const std::string connect = std::string("pipe:qemud:hw-control") + '\0';
  // Binds the channel to its service. This test calls the host directly, with no session between.
  ASSERT_EQ(host.pipe_write(channel, connect.data(), connect.size()), static_cast<long>(connect.size()));
  // The four hexadecimal digits give the length of what follows, so "ffff" announces 65,535 bytes.
  const std::string frame = "ffff" + std::string(0xffff, 'x');
  ASSERT_EQ(frame.size(), std::size_t{64} * 1024 + 3);
  const std::size_t first = pipe_link::kMaxWrite;
  // Takes 65,536 bytes: the four digits and all but 3 bytes of the body.
  ASSERT_EQ(host.pipe_write(channel, frame.data(), first), static_cast<long>(first));
  EXPECT_EQ(host.pipe_write(channel, frame.data() + first, frame.size() - first),
            static_cast<long>(frame.size() - first))
      << "the frame's last bytes were refused";
}

}  // namespace
