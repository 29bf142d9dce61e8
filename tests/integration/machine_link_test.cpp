// The sandbox's links to a machine (--machine-link), with this test playing
// the machine, a correct one and a hostile one: it speaks on the two streams
// what a guest's link passes over its virtio-serial ports, the pipe link's
// frames on one and the qemud link's on the other, so the host's side is
// held here without booting one. Whatever the machine sends, the host ends
// at most that link, and the run ends by its timeout with its record whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/machine_link_harness.h"
#include "tools/full_transfer.h"

using harness::SandboxRun;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

using namespace machine;

// The hosts in these tests answer a write of it with 19, its full length, and then hold a 4-byte
// little-endian length (512) and 512 bytes to be read.
const std::string kMiscRequest = misc_request(512);

// The run ends by its timeout with its record whole, whatever the link saw.
void expect_run_ends(LinkedRun& linked) {
  // 124 is the status of a run that its timeout ended. The wait has to outlast the run's own
  // --timeout, so callers give a shorter one (5 or 8 here); a run with a longer one is stopped
  // with expect_run_stops instead.
  EXPECT_EQ(linked.run->wait_exit(20), 124) << linked.run->error_output();
  EXPECT_THAT(linked.run->records("sandbox-end"), SizeIs(1));
}

// The run ends when it is told to, with its record whole.
void expect_run_stops(LinkedRun& linked) {
  // Being told to stop gives the same 124 as the timeout, so a test can give its run a generous
  // --timeout for slow machines without having to wait it out.
  EXPECT_EQ(linked.run->stop(), 124) << linked.run->error_output();
  EXPECT_THAT(linked.run->records("sandbox-end"), SizeIs(1));
}

// Walks one channel through its whole life: open and bind, an armed poll, a write, the notice, two
// reads, and the end of the stream. The host's own records are then compared with what crossed the
// link, so a byte changed on either way shows.
TEST(MachineLink, PipeLinkCarriesTheMiscExchangeByteForByte) {
  LinkedRun linked({"--timeout=8"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  // This takes request numbers 1 and 2 (the open and the bind), so the test's own requests start
  // at 3.
  const std::uint32_t channel = open_channel(pipe, "QemuMiscPipe", 1);
  ASSERT_NE(channel, 0U);
  // A poll before the request finds nothing and asks to be told.
  send_pipe(pipe, pipe_link::kPoll, channel, 3, pipe_link::kPollNotify);
  // Value 0 means that no event is ready yet. The notice asked for comes later as a frame of its
  // own, under this poll's request number, 3.
  EXPECT_EQ(next_answer(pipe).value, 0);
  send_pipe(pipe, pipe_link::kWrite, channel, 4, 0, kMiscRequest);
  Answer written = next_answer(pipe);
  Answer told = next_answer(pipe);
  // The write's answer and the notice that the reply is readable may come in either order. The
  // request number tells them apart: 4 is the write, so anything else in first place means that
  // the two are swapped.
  if (written.request != 4) {
    std::swap(written, told);
  }
  // The whole request was taken in one write; a smaller number would be a partial write.
  EXPECT_EQ(written.value, 19);
  EXPECT_EQ(told.kind, pipe_link::kReadable);
  EXPECT_EQ(told.request, 3U);
  send_pipe(pipe, pipe_link::kRead, channel, 5, 4);
  const Answer length = next_answer(pipe);
  // The first 4 bytes of the reply are its length, read alone so that the next read can ask for
  // just the payload.
  EXPECT_EQ(length.data, le32(512));
  send_pipe(pipe, pipe_link::kRead, channel, 6, 512);
  const Answer payload = next_answer(pipe);
  ASSERT_EQ(payload.value, 512);
  // The host records the reply separately from sending it, so the record is waited for before its
  // first entry is taken.
  ASSERT_TRUE(linked.run->wait_for("reply", 1, 10));
  // The payload is random, so there is no constant to compare with; the host's record of what it
  // replied is the reference.
  EXPECT_EQ(harness::hex(payload.data), linked.run->records("reply")[0]["hex"]);
  // The channel heard the bind text as well as the request. The zero byte that ends the service
  // name is added as a string of its own, because a literal given as a C string would stop at it.
  EXPECT_EQ(linked.run->heard(channel), harness::hex("pipe:QemuMiscPipe" + std::string(1, '\0') + kMiscRequest));
  // A machine that goes away ends its link; the host releases its channels.
  (void)shutdown(pipe, SHUT_RDWR);
  // The stream was shut down and not closed: the descriptor belongs to the LinkedRun, which closes
  // it with the run, and a shutdown ends the stream whoever else holds a descriptor for it.
  ASSERT_TRUE(linked.run->wait_for("close", 1, 10));
  EXPECT_EQ(linked.run->records("link-end")[0]["reason"], "the machine closed the link");
  expect_run_ends(linked);
}

// Nothing is written to either channel before the reads, so both reads have to wait. One is then
// ended by an interrupt and the other by the release of its channel, and each must still get
// exactly one answer under its own request number.
TEST(MachineLink, WaitingReadEndsWhenItsChannelIsReleasedOrItIsInterrupted) {
  LinkedRun linked({"--timeout=8"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::uint32_t first = open_channel(pipe, "QemuMiscPipe", 1);
  const std::uint32_t second = open_channel(pipe, "QemuMiscPipe", 3);
  ASSERT_NE(first, 0U);
  ASSERT_NE(second, 0U);
  send_pipe(pipe, pipe_link::kRead, first, 10, 4);
  send_pipe(pipe, pipe_link::kRead, second, 11, 4);
  // An interrupt of a request nobody made changes nothing.
  send_pipe(pipe, pipe_link::kInterrupt, second, 999);
  // An interrupt names the channel and the request it is to end. It gets no answer of its own: the
  // next frames are those of read 11, then of read 10.
  send_pipe(pipe, pipe_link::kInterrupt, second, 11);
  const Answer interrupted = next_answer(pipe);
  // An answer to the interrupt of 999 would have come before this one, so this check also shows
  // that it was ignored silently.
  EXPECT_EQ(interrupted.request, 11U);
  EXPECT_EQ(interrupted.value, -EINTR);
  send_pipe(pipe, pipe_link::kRelease, first, 12);
  // The order matters to a guest: the read that was waiting fails with EBADF first, and only then
  // is the release itself answered with 0.
  const Answer released_read = next_answer(pipe);
  EXPECT_EQ(released_read.request, 10U);
  EXPECT_EQ(released_read.value, -EBADF);
  const Answer release = next_answer(pipe);
  EXPECT_EQ(release.request, 12U);
  EXPECT_EQ(release.value, 0);
  // The link goes on: the other channel still answers.
  send_pipe(pipe, pipe_link::kWrite, second, 13, 0, kMiscRequest);
  // The interrupt ended only the read, not the channel. No poll is armed here, so the write's
  // answer comes with no notice that could overtake it.
  EXPECT_EQ(next_answer(pipe).value, 19);
  send_pipe(pipe, pipe_link::kRead, second, 14, 4);
  EXPECT_EQ(next_answer(pipe).data, le32(512));
  EXPECT_THAT(linked.run->records("link-end"), IsEmpty());
  expect_run_ends(linked);
}

// What a hostile machine sends on the pipe link, and why the host ends it.
struct HostileFrames {
  const char* name;
  // Called with a channel already open and bound, its requests 1 and 2 used up; the cases number
  // theirs from 9, so a clash of numbers happens only where a case means it to.
  std::function<void(int pipe, std::uint32_t channel)> send;
  // Looked for as a part of the recorded reason, so a case need not know the channel number that
  // the host chose.
  const char* reason;
};

TEST(MachineLink, PipeFramesThatBreakTheProtocolEndThatLinkAndNotTheHost) {
  // The header promises a payload of 4 bytes. The last case sends 2 of them and shuts down its
  // sending side, so the host meets the end of the stream in the middle of a frame.
  const pipe_link::FrameHeader cut{pipe_link::kWrite, {}, 1, 1, 0, 4};
  const std::vector<HostileFrames> cases{
      {"unknown kind", [](int p, std::uint32_t c) { send_pipe(p, static_cast<pipe_link::Kind>('x'), c, 9); },
       "unknown kind"},
      {"reserved bytes",
       [](int p, std::uint32_t c) {
         // Built by hand, because send_pipe has no parameter for the reserved bytes.
         pipe_link::FrameHeader header{pipe_link::kPoll, {1, 0, 0}, c, 9, 0, 0};
         ASSERT_EQ(tools::send_whole(p, &header, sizeof(header)), sizeof(header));
       },
       "reserved"},
      {"a channel never given out", [](int p, std::uint32_t) { send_pipe(p, pipe_link::kRead, 4242, 9, 4); },
       "channel 4242 is not open"},
      {"a released channel",
       [](int p, std::uint32_t c) {
         // The answer to the release is left unread here; ends() drops it later while it waits for
         // the stream to close.
         send_pipe(p, pipe_link::kRelease, c, 9);
         send_pipe(p, pipe_link::kWrite, c, 10, 0, "x");
       },
       "is not open"},
      {"a write's length beyond the bound",
       [](int p, std::uint32_t c) {
         // Only the header is sent. 1 << 30 is 1073741824 bytes, and the host must refuse that
         // length before it waits for a payload that never comes.
         pipe_link::FrameHeader header{pipe_link::kWrite, {}, c, 9, 0, 1U << 30};
         ASSERT_EQ(tools::send_whole(p, &header, sizeof(header)), sizeof(header));
       },
       "a write of 1073741824 bytes"},
      {"a read far beyond the bound", [](int p, std::uint32_t c) { send_pipe(p, pipe_link::kRead, c, 9, 1 << 30); },
       "a read of 1073741824 bytes"},
      {"a read of nothing", [](int p, std::uint32_t c) { send_pipe(p, pipe_link::kRead, c, 9, -1); },
       "a read of -1 bytes"},
      {"a payload on a read",
       [](int p, std::uint32_t c) {
         // The value, 4, is a valid size for a read; the fault is the length of 16, since a read
         // carries no payload. None follows, so the header alone must be enough for the refusal.
         pipe_link::FrameHeader header{pipe_link::kRead, {}, c, 9, 4, 16};
         ASSERT_EQ(tools::send_whole(p, &header, sizeof(header)), sizeof(header));
       },
       "a payload of 16 bytes"},
      {"an open naming a channel", [](int p, std::uint32_t c) { send_pipe(p, pipe_link::kOpen, c, 9); },
       "an open names a channel"},
      {"two waiting reads with one number",
       [](int p, std::uint32_t c) {
         // The channel has nothing to read, so the first read is still waiting when the second
         // comes with the same number. Had the first been answered, 9 would be free again.
         send_pipe(p, pipe_link::kRead, c, 9, 4);
         send_pipe(p, pipe_link::kRead, c, 9, 4);
       },
       "request 9 is in use"},
      {"a frame cut short",
       [&cut](int p, std::uint32_t) {
         ASSERT_EQ(tools::send_whole(p, &cut, sizeof(cut)), sizeof(cut));
         // Shutting down only the sending side afterwards leaves the test able to read, which
         // ends() needs to see the host close the stream.
         ASSERT_EQ(tools::send_whole(p, "ab", 2), 2);
         (void)shutdown(p, SHUT_WR);
       },
       "a frame cut short"},
  };
  for (const HostileFrames& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a run of its own, because breaking the protocol ends the pipe link, and the
    // reason is then read from the first link-end record.
    LinkedRun linked({"--timeout=6"});
    const int pipe = linked.connect("pipe");
    ASSERT_GE(pipe, 0) << linked.run->error_output();
    const std::uint32_t channel = open_channel(pipe, "QemuMiscPipe", 1);
    ASSERT_NE(channel, 0U);
    c.send(pipe, channel);
    // The record is waited for before the stream is checked, so a host that closes the link
    // without giving its reason fails here.
    ASSERT_TRUE(linked.run->wait_for("link-end", 1, 10));
    EXPECT_THAT(linked.run->records("link-end")[0]["reason"].get<std::string>(), HasSubstr(c.reason));
    EXPECT_TRUE(ends(pipe));
    // The host released what the link held, and serves the other link still.
    EXPECT_TRUE(linked.run->wait_for("close", 1, 10, {{"channel", channel}}));
    const int qemud = linked.connect("qemud");
    ASSERT_GE(qemud, 0);
    expect_run_stops(linked);
  }
}

// The machine sends requests and never reads the answers. A host that waited without bound in a
// send would never come to its own timeout, so the test is that the run still ends with status
// 124.
TEST(MachineLink, MachineThatStopsReadingCannotHoldTheRunPastItsTimeout) {
  LinkedRun linked({"--timeout=4"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::uint32_t channel = open_channel(pipe, "QemuMiscPipe", 1);
  ASSERT_NE(channel, 0U);
  send_pipe(pipe, pipe_link::kPoll, channel, 2, pipe_link::kPollNotify);
  // Answers pile up unread until the host's sends block.
  const std::string polls = [channel] {
    // All the polls are built beforehand so that they go out in one burst, with request numbers
    // 100 to 50,099, clear of those used above.
    std::string bytes;
    for (std::uint32_t i = 0; i < 50'000; ++i) {
      const pipe_link::FrameHeader header{pipe_link::kPoll, {}, channel, 100 + i, 0, 0};
      bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
    }
    return bytes;
  }();
  // MSG_DONTWAIT keeps the test from blocking along with the host once the buffers are full, and
  // MSG_NOSIGNAL turns a stream closed by the host into an error instead of a SIGPIPE that would
  // kill the test.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  std::size_t sent = 0;
  while (sent < polls.size()) {
    const ssize_t n = send(pipe, polls.data() + sent, polls.size() - sent, flags);
    if (n <= 0) {
      break;  // the host no longer takes them: it is blocked on its answers
    }
    // A send may take only part of what is offered, even part of a frame, so the next one goes on
    // from the byte where this one stopped.
    sent += static_cast<std::size_t>(n);
  }
  // The wait leaves some room past the --timeout of 4, but not enough for a run held up by its
  // sends to pass.
  EXPECT_EQ(linked.run->wait_exit(10), 124) << linked.run->error_output();
  EXPECT_THAT(linked.run->records("sandbox-end"), SizeIs(1));
}

TEST(MachineLink, OpensBeyondTheLinksBoundAreRefusedAndTheLinkGoesOn) {
  LinkedRun linked({"--timeout=20"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  // These channels are opened but never bound to a service; an open alone counts towards the
  // bound.
  for (std::uint32_t i = 0; i < pipe_link::kMaxChannels; ++i) {
    send_pipe(pipe, pipe_link::kOpen, 0, i);
    ASSERT_EQ(next_answer(pipe).value, 0) << i;
  }
  send_pipe(pipe, pipe_link::kOpen, 0, 99'999);
  // One open too many is an error for that request alone, unlike the broken frames above, which
  // end the link.
  EXPECT_EQ(next_answer(pipe).value, -EMFILE);
  // Channel 1 is among those opened by the loop. Releasing it must free its place, which the open
  // that follows shows by succeeding.
  send_pipe(pipe, pipe_link::kRelease, 1, 100'000);
  EXPECT_EQ(next_answer(pipe).value, 0);
  send_pipe(pipe, pipe_link::kOpen, 0, 100'001);
  EXPECT_EQ(next_answer(pipe).value, 0);
  EXPECT_THAT(linked.run->records("link-end"), IsEmpty());
  (void)linked.run->stop();
}

TEST(MachineLink, HostEndsThePipeLinkAtTheOpenItWasToldAndTheQemudLinkGoesOn) {
  // The option tells the host to end the pipe link when the machine's second open arrives, so the
  // test can look at a link that ends from the host's side.
  LinkedRun linked({"--timeout=20", "--pipe-link-end=2"});
  const int pipe = linked.connect("pipe");
  const int qemud = linked.connect("qemud");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  ASSERT_GE(qemud, 0) << linked.run->error_output();
  send_pipe(pipe, pipe_link::kOpen, 0, 1);
  EXPECT_EQ(next_answer(pipe).value, 0);
  send_pipe(pipe, pipe_link::kOpen, 0, 2);
  char byte = 0;
  // recv gives 0 only for an orderly end of the stream. An answer to the open would give 1, and a
  // reset -1.
  EXPECT_EQ(recv(pipe, &byte, 1, 0), 0) << "the second open is left unanswered, and the link ends";
  ASSERT_TRUE(linked.run->wait_for("link-end", 1, 10));
  EXPECT_EQ(linked.run->records("link-end")[0]["reason"], "the host ends the link at the machine's open 2");
  EXPECT_EQ(linked.run->records("close").size(), 1U) << "the first open's channel is released";
  // The qemud connection is made and named only after the pipe link has ended, so the record of it
  // can only come from a host that still serves this link.
  send_qemud(qemud, qemud_link::kOpen, 1);
  send_qemud(qemud, qemud_link::kData, 1, "hw-control");
  ASSERT_TRUE(linked.run->wait_for("qemud-connect", 1, 10));
  // Still one: the work on the qemud link has neither ended it nor recorded the pipe link's end
  // again.
  EXPECT_EQ(linked.run->records("link-end").size(), 1U);
  (void)linked.run->stop();
}

TEST(MachineLink, RecordStopsAtItsLimitOnceAndStillRecordsTheRunsEnd) {
  LinkedRun linked({"--timeout=20", "--record-limit=65536"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::uint32_t channel = open_channel(pipe, "qemud:hw-control", 1);
  ASSERT_NE(channel, 0U);
  // Well-formed commands, each recorded twice (the write and the command).
  for (std::uint32_t i = 0; i < 2000; ++i) {
    // The first four characters are the command's length in hex: 0x17 is 23, the length of
    // "power:screen_state:wake".
    send_pipe(pipe, pipe_link::kWrite, channel, 10 + i, 0, "0017power:screen_state:wake");
    // 4 characters of length and 23 of command make 27. Reading the answer after every write also
    // keeps unread answers from piling up and blocking the host.
    ASSERT_EQ(next_answer(pipe).value, 27);
  }
  EXPECT_EQ(linked.run->stop(), 124);
  struct stat st {};
  ASSERT_EQ(stat((linked.run->platform() + "/events").c_str(), &st), 0);
  // The limit, and the cut and end events past it.
  EXPECT_LE(st.st_size, 65536 + 1024);
  EXPECT_THAT(linked.run->records("record-cut"), SizeIs(1));
  const auto end = linked.run->records("sandbox-end");
  ASSERT_THAT(end, SizeIs(1));
  // 2000 commands recorded twice make 4000 events, far more than 65536 bytes can hold; the count
  // of those left out has to reach the record even though they do not.
  EXPECT_GT(end[0]["left_out"].get<int>(), 1000);
  EXPECT_EQ(end[0]["status"], 124);
}

// Noise on both ports: the host ends each link or waits, and never more.
TEST(MachineLink, RandomByteStreamsOnBothPortsEndOnlyTheirLinks) {
  // The seeds are fixed, and std::mt19937 gives the same sequence for a seed everywhere, so a
  // failing stream can be sent again.
  for (const unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    LinkedRun linked({"--timeout=5"});
    // One generator serves both ports, so the second port gets the continuation of the sequence
    // and not the same bytes as the first.
    std::mt19937 bytes(seed);
    for (const char* name : {"pipe", "qemud"}) {
      const int port = linked.connect(name);
      ASSERT_GE(port, 0) << linked.run->error_output();
      // The send of this noise may be cut short or fail, since the host may end the link on an
      // early frame. Its result is therefore ignored; only how the run ends counts.
      std::string noise(std::size_t{64} * 1024, '\0');
      for (char& c : noise) {
        c = static_cast<char>(bytes() & 0xff);
      }
      (void)send(port, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    expect_run_ends(linked);
  }
}

// --- The qemud link ---

TEST(MachineLink, QemudConnectionsCrossAsFramesManyAtOnce) {
  LinkedRun linked;
  const int port = linked.connect("qemud");
  ASSERT_GE(port, 0) << linked.run->error_output();
  // Connection numbers are chosen by the machine and have to rise with each open. The first data
  // on each connection names the service it wants, and the host answers that with "OK".
  for (std::uint32_t connection = 1; connection <= 3; ++connection) {
    send_qemud(port, qemud_link::kOpen, connection);
    send_qemud(port, qemud_link::kData, connection, "hw-control");
  }
  std::vector<std::uint32_t> answered;
  for (int i = 0; i < 3; ++i) {
    const Frame answer = next_frame(port);
    EXPECT_EQ(answer.kind, qemud_link::kData);
    EXPECT_EQ(answer.data, "OK");
    answered.push_back(answer.connection);
  }
  // The three connections are served side by side, so their answers may come in any order; sorting
  // leaves only the question of whether each was answered once.
  std::sort(answered.begin(), answered.end());
  EXPECT_THAT(answered, ElementsAre(1U, 2U, 3U));
  // All three live at once, their frames interleaved.
  send_qemud(port, qemud_link::kData, 3, "001apower:screen_state:standby");
  // The lengths are in hex as on the pipe link: 001a is 26 for the standby command, 0017 is 23 for
  // wake.
  send_qemud(port, qemud_link::kData, 1, "0017power:screen_state:wake");
  send_qemud(port, qemud_link::kData, 2, "0017power:screen_state:wake");
  for (std::uint32_t connection = 1; connection <= 3; ++connection) {
    send_qemud(port, qemud_link::kClose, connection);
  }
  // The closes follow the commands at once, so all three close records are waited for before the
  // commands are read; otherwise a command still on its way could be missed.
  ASSERT_TRUE(linked.run->wait_for("close", 3, 10));
  std::vector<std::string> commands = linked.run->commands();
  // Sorted because nothing fixes the order in which commands of different connections are
  // recorded.
  std::sort(commands.begin(), commands.end());
  EXPECT_THAT(commands,
              ElementsAre("power:screen_state:standby", "power:screen_state:wake", "power:screen_state:wake"));
  EXPECT_THAT(linked.run->records("qemud-connect"), SizeIs(3));
}

TEST(MachineLink, StaleFramesAreDroppedAndAResetCrossesAsAReset) {
  {
    // With this option the host hangs up on the connection once it has named its service, which
    // gives the test a close that the machine did not ask for.
    LinkedRun linked({"--qemud=none"});
    const int port = linked.connect("qemud");
    ASSERT_GE(port, 0) << linked.run->error_output();
    send_qemud(port, qemud_link::kOpen, 1);
    send_qemud(port, qemud_link::kData, 1, "hw-control");
    const Frame end = next_frame(port);
    EXPECT_EQ(end.kind, qemud_link::kClose);
    // The payload of a close from the host tells the two endings apart: empty for a plain hang-up,
    // one mark byte for a reset.
    EXPECT_THAT(end.data, IsEmpty()) << "a plain hang-up";
    // What still comes for it crossed the hang-up: dropped, the link goes on.
    send_qemud(port, qemud_link::kData, 1, "0017power:screen_state:wake");
    send_qemud(port, qemud_link::kClose, 1);
    send_qemud(port, qemud_link::kOpen, 2);
    send_qemud(port, qemud_link::kData, 2, "hw-control");
    // The next frame belongs to connection 2, so the late data and close for connection 1 were
    // neither answered nor taken as a breach of the protocol.
    EXPECT_EQ(next_frame(port).connection, 2U);
    EXPECT_THAT(linked.run->records("link-end"), IsEmpty());
  }
  {
    // The relay hangs up with bytes of the client's still unread, which a
    // local socket's peer sees as a reset.
    LinkedRun linked({"--qemud-take=4"});
    const int port = linked.connect("qemud");
    ASSERT_GE(port, 0) << linked.run->error_output();
    send_qemud(port, qemud_link::kOpen, 1);
    send_qemud(port, qemud_link::kData, 1, "hw-control");
    ASSERT_TRUE(linked.run->wait_for("qemud-hang-up", 1, 10));
    const Frame end = next_frame(port);
    EXPECT_EQ(end.kind, qemud_link::kClose);
    EXPECT_EQ(end.data, std::string(1, qemud_link::kResetMark)) << "the relay's reset";
  }
}

TEST(MachineLink, ConnectionsBeyondTheLinksBoundAreClosedAtOnce) {
  LinkedRun linked;
  const int port = linked.connect("qemud");
  ASSERT_GE(port, 0) << linked.run->error_output();
  // The numbers run from 1 to one past the bound. No connection names a service, so none of the
  // permitted ones gets a frame.
  for (std::uint32_t connection = 1; connection <= qemud_link::kMaxConnections + 1; ++connection) {
    send_qemud(port, qemud_link::kOpen, connection);
  }
  // The opens within the bound are not answered, so the first frame to arrive has to be the
  // refusal, and it must name the last connection.
  const Frame refused = next_frame(port);
  EXPECT_EQ(refused.kind, qemud_link::kClose);
  EXPECT_EQ(refused.connection, qemud_link::kMaxConnections + 1);
}

TEST(MachineLink, QemudFramesThatBreakTheProtocolEndThatLinkAndNotTheHost) {
  struct Case {
    const char* name;
    std::function<void(int)> send;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"unknown kind", [](int p) { send_qemud(p, static_cast<qemud_link::Kind>('z'), 1); }, "unknown kind"},
      {"reserved byte",
       [](int p) {
         // The fields are the kind, the reserved byte (7 here, where it has to be 0), the
         // payload's length and the connection.
         const qemud_link::FrameHeader header{qemud_link::kOpen, 7, 0, 1};
         ASSERT_EQ(tools::send_whole(p, &header, sizeof(header)), sizeof(header));
       },
       "reserved"},
      {"an open not above the latest",
       [](int p) {
         // A number has to be above the latest one opened, so the second 5 is refused as a repeat;
         // a lower number would break the same rule.
         send_qemud(p, qemud_link::kOpen, 5);
         send_qemud(p, qemud_link::kOpen, 5);
       },
       "opened after 5"},
      {"data for a connection never opened", [](int p) { send_qemud(p, qemud_link::kData, 77, "x"); }, "never opened"},
      {"empty data",
       [](int p) {
         send_qemud(p, qemud_link::kOpen, 1);
         // With no data given, send_qemud sends a length of 0, which the protocol does not allow
         // for a data frame.
         send_qemud(p, qemud_link::kData, 1);
       },
       "data of 0 bytes"},
      {"data beyond the bound",
       [](int p) {
         // The bound is 4096, so 4097 is the smallest length that must be refused. The payload is
         // not sent, and the host has to decide from the header.
         const qemud_link::FrameHeader header{qemud_link::kData, 0, qemud_link::kMaxPayload + 1, 1};
         ASSERT_EQ(tools::send_whole(p, &header, sizeof(header)), sizeof(header));
       },
       "data of 4097 bytes"},
      {"a close with a payload", [](int p) { send_qemud(p, qemud_link::kClose, 1, "r"); }, "a payload of 1 bytes"},
  };
  // The last case closes a connection it never opened and still expects the payload to be named as
  // the reason. Each case has its own run, as a broken frame uses up the link.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedRun linked({"--timeout=5"});
    const int port = linked.connect("qemud");
    ASSERT_GE(port, 0) << linked.run->error_output();
    c.send(port);
    ASSERT_TRUE(linked.run->wait_for("link-end", 1, 10));
    EXPECT_THAT(linked.run->records("link-end")[0]["reason"].get<std::string>(), HasSubstr(c.reason));
    EXPECT_TRUE(ends(port));
    expect_run_stops(linked);
  }
}

TEST(MachineLinkTrust, LinkDirectoryThatIsNotThereIsRefusedByName) {
  SandboxRun run({"--machine-link=/nonexistent/links"}, {"/bin/true"});
  // The guest, /bin/true, would end with 0, so 125 can only be the sandbox's own refusal to start
  // the run.
  EXPECT_EQ(run.wait_exit(10), 125);
  EXPECT_THAT(run.error_output(), HasSubstr("cannot open the link directory /nonexistent/links: No such file"));
}

TEST(MachineLinkTrust, DirectoriesThatAnotherUserCouldWriteAreRefusedWithTheirCause) {
  struct Case {
    const char* name;
    const char* option;  // --machine-link or --platform
    mode_t mode;
    // Giving the directory to another user takes the right to chown, in practice root, so the
    // cases with 65534 fail at their setup without it.
    uid_t owner;  // 0: the test's own user
    const char* cause;
  };
  const std::vector<Case> cases{
      {"a link directory open to all", "--machine-link", 0777, 0,
       "may be written by users other than its owner (mode 0777)"},
      {"a link directory open to its group", "--machine-link", 0770, 0, "(mode 0770)"},
      {"a link directory of another user", "--machine-link", 0700, 65534, "belongs to user 65534"},
      {"a platform directory open to all", "--platform", 01777, 0, "(mode 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::TempDir dir;
    const std::string path = dir.path + "/d";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The mode is set by chmod and not by mkdir, whose mode is cut down by the umask: with a umask
    // of 022, 0777 would become 0755 and the case would test nothing.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is, so only the owner changes.
    ASSERT_EQ(chown(path.c_str(), c.owner != 0 ? c.owner : geteuid(), static_cast<gid_t>(-1)), 0);
    SandboxRun run({std::string(c.option) + "=" + path}, {"/bin/true"});
    EXPECT_EQ(run.wait_exit(10), 125);
    // The space after the path makes sure that the message names this directory itself and not
    // something below it.
    EXPECT_THAT(run.error_output(), HasSubstr(path + " "));
    EXPECT_THAT(run.error_output(), HasSubstr(c.cause));
  }
  // The shared temporary directory itself is never the run's own.
  SandboxRun in_tmp({"--machine-link=/tmp"}, {"/bin/true"});
  EXPECT_EQ(in_tmp.wait_exit(10), 125);
  EXPECT_THAT(in_tmp.error_output(), HasSubstr("the link directory /tmp "));
}

// A run with `option` (--machine-link=DIR or --platform=DIR): with an empty
// `cause` it starts and ends as its guest does; otherwise it is refused
// with `cause`, its text holding `named`.
void expect_taken_or_refused(const std::string& option, const char* cause, const std::string& named) {
  SandboxRun run({option}, {"/bin/true"});
  // An empty cause marks a directory that has to be accepted. Status 0 is then that of /bin/true,
  // so it shows that the guest really ran.
  if (cause[0] == '\0') {
    EXPECT_EQ(run.wait_exit(30), 0) << run.error_output();
    return;
  }
  EXPECT_EQ(run.wait_exit(30), 125);
  EXPECT_THAT(run.error_output(), HasSubstr(named));
  EXPECT_THAT(run.error_output(), HasSubstr(cause));
}

// The directory itself is sound in every case (mode 0700, the test's own), so a refusal can only
// come from its parent: whoever may write there could rename the directory and put another in its
// place. The sticky bit prevents that, as entries can then be renamed or removed only by their
// owner, the directory's owner or root.
TEST(MachineLinkTrust, DirectoriesUnderAParentThatAnotherUserCouldChangeAreRefusedNamingIt) {
  struct Case {
    const char* name;
    mode_t parent_mode;
    uid_t parent_owner;  // 0: the test's own user
    const char* cause;   // empty: the run goes ahead
  };
  const std::vector<Case> cases{
      {"a parent open to all", 0777, 0, "may be written by other users and has no sticky bit (mode 0777)"},
      {"a parent open to its group", 0775, 0, "(mode 0775)"},
      {"a parent of another user", 0755, 65534, "belongs to user 65534, neither root nor this run's user"},
      {"a parent open to all with the sticky bit", 01777, 0, ""},
  };
  for (const char* option : {"--machine-link", "--platform"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(option) + ", " + c.name);
      const harness::TempDir dir;
      const std::string parent = dir.path + "/p";
      const std::string path = parent + "/d";
      ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
      // The inner directory is made while the parent is still private; mode and owner of the
      // parent are changed only afterwards.
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
      ASSERT_EQ(chown(parent.c_str(), c.parent_owner != 0 ? c.parent_owner : geteuid(), static_cast<gid_t>(-1)), 0);
      // The message has to name the parent, not the directory that was given, so that the user
      // knows which one to change.
      expect_taken_or_refused(std::string(option) + "=" + path, c.cause, parent + ", above ");
    }
  }
}

TEST(MachineLinkTrust, SymbolicLinksOnTheWayAreTakenOnlyFromRootOrTheRunsUserInADirectoryOthersCannotChange) {
  // WW/sl/d, where sl points at a safe parent that holds d: another user's
  // link could be pointed at a directory of theirs after the run took d, and
  // the machine, which reaches d by the path as given, would reach theirs.
  struct Case {
    const char* name;
    // In a directory open to all without the sticky bit, anyone may replace the link, so its owner
    // makes no difference and both such cases are refused. With the sticky bit only the link's
    // owner matters.
    mode_t ww_mode;
    uid_t link_owner;   // 0: the test's own user
    const char* cause;  // empty: the run goes ahead
  };
  const std::vector<Case> cases{
      {"another user's link in a directory open to all", 0777, 65534, "may be written by other users"},
      {"another user's link in a directory with the sticky bit", 01777, 65534,
       "is a symbolic link of user 65534, neither root nor this run's user"},
      {"the run's own link in a directory open to all", 0777, 0, "may be written by other users"},
      {"the run's own link in a directory with the sticky bit", 01777, 0, ""},
  };
  for (const char* option : {"--machine-link", "--platform"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(option) + ", " + c.name);
      const harness::TempDir dir;
      const std::string ww = dir.path + "/ww";
      const std::string parent = dir.path + "/p";
      ASSERT_EQ(mkdir(ww.c_str(), 0700), 0);
      ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((parent + "/d").c_str(), 0700), 0);
      ASSERT_EQ(chmod(ww.c_str(), c.ww_mode), 0);
      const std::string link = ww + "/sl";
      ASSERT_EQ(symlink(parent.c_str(), link.c_str()), 0);
      // lchown changes the link itself. A chown would follow it and give away the directory it
      // points at, and the case would then be refused for the wrong reason.
      ASSERT_EQ(lchown(link.c_str(), c.link_owner != 0 ? c.link_owner : geteuid(), static_cast<gid_t>(-1)), 0);
      // What is named differs between the cases, the directory that holds the link or the link
      // itself, so only the words that follow the name are looked for.
      expect_taken_or_refused(std::string(option) + "=" + link + "/d", c.cause, ", above the ");
    }
  }
}

TEST(MachineLinkTrust, AnotherUserCannotPutASocketOfTheirOwnInTheLinksPlace) {
  LinkedRun linked({"--timeout=20"});
  // Once the guest is started the sockets are in place, so the stat below cannot come too early.
  ASSERT_TRUE(linked.run->wait_for("guest-exec", 1, 10)) << linked.run->error_output();
  const std::string pipe_path = linked.links.path + "/pipe";
  struct stat st {};
  ASSERT_EQ(stat(pipe_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U) << "only the run's user may connect";
  // A user who is not the run's, let into the directory, tries to swap the
  // socket after the listen or to reach it.
  ASSERT_EQ(chmod(linked.links.path.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because a process that has given up root can no longer change it.
    // Status 2 keeps a failed setup apart from 1, a swap that worked.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    // Removing the socket takes write permission on the directory, and connecting takes it on the
    // socket, so the two attempts test different protections.
    const bool swapped = unlink(pipe_path.c_str()) == 0 || connect_directly(pipe_path) >= 0;
    // _exit leaves out destructors and exit handlers. The child holds a copy of the parent's run
    // and test state, and must not clean up what the parent still uses.
    _exit(swapped ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0) << "the other user could remove or reach the socket";
  // The machine still reaches the host's socket.
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0);
  EXPECT_NE(open_channel(pipe, "QemuMiscPipe", 1), 0U);
  expect_run_stops(linked);
}

TEST(MachineLinkTrust, ConnectionFromAProcessThatIsNotTheMachineIsRefused) {
  LinkedRun linked({"--timeout=20"});
  ASSERT_TRUE(linked.run->wait_for("guest-exec", 1, 10)) << linked.run->error_output();
  for (const char* name : {"pipe", "qemud"}) {
    SCOPED_TRACE(name);
    const int impostor = connect_directly(linked.links.path + "/" + name);
    // The connection itself succeeds, since this process runs as the user who owns the socket. The
    // refusal comes after that, when the host looks at which process connected.
    ASSERT_GE(impostor, 0);
    EXPECT_TRUE(ends(impostor)) << "the host served a process other than the machine";
    (void)close(impostor);
    ASSERT_TRUE(linked.run->wait_for("link-refused", 1, 10, {{"link", name}}));
    // The refusal records the process that connected, which is this test.
    EXPECT_EQ(linked.run->records("link-refused", {{"link", name}})[0]["pid"], getpid());
  }
  // The machine's own connections are served as ever.
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0);
  EXPECT_NE(open_channel(pipe, "QemuMiscPipe", 1), 0U);
  // A refused connection counts neither as the link nor as its end, so the machine can still
  // connect afterwards.
  EXPECT_THAT(linked.run->records("link-end"), IsEmpty());
  expect_run_stops(linked);
}

// One command on the control channel, and its answer line.
std::string control(int fd, const std::string& line) {
  const std::string sent = line + "\n";
  if (tools::send_whole(fd, sent.data(), sent.size()) != sent.size()) {
    return "(not sent)";
  }
  std::string answer;
  char c = 0;
  // Reading byte by byte stops right at the newline and leaves later bytes in the stream. If the
  // stream ends or stalls, what came so far is returned, which the callers' exact comparisons then
  // reject.
  while (read_all(fd, &c, 1) && c != '\n') {
    answer += c;
  }
  return answer;
}

TEST(MachineLink, ControlChannelSetsEachCasesFaultsAndTheMachineCannotReachIt) {
  LinkedRun linked({"--timeout=20", "--sweep-control"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  // Made by the test itself. On this socket the rule is the reverse of that for the two links: the
  // machine's processes are refused and others of the run's user are served.
  const int steps = connect_directly(linked.links.path + "/control");
  ASSERT_GE(steps, 0);
  // A command is split at tabs: the word case, a name without spaces, then the options.
  EXPECT_EQ(control(steps, "case\tRefused\t--refuse=QemuMiscPipe\t--fault=w@2:error=EIO"), "ok");
  // A 0 from open_channel means that the open or the bind failed; here the bind to the refused
  // service does.
  EXPECT_EQ(open_channel(pipe, "QemuMiscPipe", 1), 0U) << "the case's refusal holds";
  // The next case's faults replace the last's: one on the connect alone.
  EXPECT_EQ(control(steps, "case\tEintrOnConnect\t--fault=w@1:eintr"), "ok");
  // Opened by hand and not with open_channel, so that the answer to the bind's write can be seen.
  send_pipe(pipe, pipe_link::kOpen, 0, 3);
  const Answer opened = next_answer(pipe);
  ASSERT_EQ(opened.value, 0);
  const std::string text = "pipe:QemuMiscPipe" + std::string(1, '\0');
  send_pipe(pipe, pipe_link::kWrite, opened.channel, 4, 0, text);
  // The rule w@1 makes the first write of the case fail with EINTR. The same text sent again
  // succeeds with 18, 17 characters and the zero byte, so the rule applies once and the earlier
  // refusal no longer holds.
  EXPECT_EQ(next_answer(pipe).value, -EINTR);
  send_pipe(pipe, pipe_link::kWrite, opened.channel, 5, 0, text);
  EXPECT_EQ(next_answer(pipe).value, static_cast<std::int32_t>(text.size())) << "the refusal is gone";
  for (const auto& [line, answer] : std::vector<std::pair<std::string, std::string>>{
           {"case\tBad\t--fault=w@1:nonsense", "error: bad --fault rule: 'w@1:nonsense'"},
           {"case\tBad\t--timeout=3", "error: --timeout is no host fault"},
           {"case\tBad\tfault", "error: an option is --NAME=VALUE: 'fault'"},
           {"case\ttwo words", "error: a case's name is printable, without spaces, and at most 256 characters"},
           {"reboot", "error: no such command (case NAME OPTION...)"},
       }) {
    // Each of these errors leaves the connection open for the next line; only a line past the
    // length bound closes it.
    EXPECT_EQ(control(steps, line), answer) << line;
  }
  EXPECT_EQ(control(steps, std::string(5000, 'x')), "error: a line longer than 4096 bytes");
  EXPECT_TRUE(ends(steps)) << "a line past the bound ends the connection";
  (void)close(steps);
  std::vector<std::string> cases;
  for (const auto& event : linked.run->records("case")) {
    cases.push_back(event["name"]);
  }
  // Cases are recorded when they are accepted, so the list also shows that no rejected line was
  // applied in part.
  EXPECT_THAT(cases, ElementsAre("Refused", "EintrOnConnect")) << "a refused command changes nothing";

  // The machine itself never sets the host's faults.
  const int machine = linked.connect("control");
  ASSERT_GE(machine, 0);
  EXPECT_TRUE(ends(machine));
  ASSERT_TRUE(linked.run->wait_for("link-refused", 1, 10, {{"link", "control"}}));
  // The recorded process is the guest itself, which made this connection and only passed the
  // descriptor on to the test.
  EXPECT_EQ(linked.run->records("link-refused", {{"link", "control"}})[0]["pid"], linked.run->guest_pid());
  EXPECT_THAT(linked.run->records("link-end"), IsEmpty());
  expect_run_stops(linked);
}

// The next line from `fd`, waiting as long as the run may last; "(ended)"
// when the stream ends first.
std::string line_from(int fd) {
  std::string line;
  for (char c = 0;;) {
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails and a read that meets the end or an error all give "(ended)",
    // and a line begun but not finished is dropped.
    if (poll(&p, 1, 60'000) != 1 || read(fd, &c, 1) != 1) {
      return "(ended)";
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
}

TEST(MachineLink, ControlChannelServesEachConnectionAndRefusesTheMachinesWholeTree) {
  LinkedRun linked({"--timeout=120", "--sweep-control"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::string path = linked.links.path + "/control";
  // Half a line, and then nothing: the other connections are still served,
  // and this one is ended once its line's time is up.
  const int idle = connect_directly(path);
  ASSERT_GE(idle, 0);
  // These 9 bytes are the word, a tab and the name, without the newline that would complete the
  // command.
  ASSERT_EQ(tools::send_whole(idle, "case\tHalf", 9), 9U);
  const int steps = connect_directly(path);
  ASSERT_GE(steps, 0);
  EXPECT_EQ(control(steps, "case\tWhole"), "ok") << "a half line held another connection's command";
  // The line bound, at it and one past it.
  EXPECT_EQ(control(steps, std::string(4096, 'x')), "error: no such command (case NAME OPTION...)");
  const int long_line = connect_directly(path);
  // One byte past the bound and no newline: the host has to refuse as soon as the bound is passed,
  // not when the line ends.
  ASSERT_EQ(tools::send_whole(long_line, std::string(4097, 'x').data(), 4097), 4097U);
  EXPECT_EQ(line_from(long_line), "error: a line longer than 4096 bytes") << "no newline is needed to end it";
  EXPECT_EQ(line_from(long_line), "(ended)");
  (void)close(long_line);
  EXPECT_EQ(line_from(idle), "error: no whole line within 5000 ms");
  EXPECT_EQ(line_from(idle), "(ended)");
  // Up to the bound at once; one more is turned away.
  std::vector<int> more;
  // The first connection, steps, is still open, so 7 more make the 8 served at once. The idle and
  // overlong ones were ended before and no longer count.
  for (std::size_t i = 1; i < 8; ++i) {
    more.push_back(connect_directly(path));
    // A command is answered on every connection, because an accepted connect alone would not show
    // that the host serves it.
    EXPECT_EQ(control(more.back(), "case\tMore" + std::to_string(i)), "ok");
  }
  const int past = connect_directly(path);
  ASSERT_GE(past, 0);
  EXPECT_EQ(line_from(past), "error: too many connections (8 are served)");
  for (const int fd : more) {
    (void)close(fd);
  }
  (void)close(past);
  // A child of the machine's process is of the machine's tree too.
  const int child = linked.connect("child:control");
  ASSERT_GE(child, 0);
  EXPECT_TRUE(ends(child));
  ASSERT_TRUE(linked.run->wait_for("link-refused", 1, 60, {{"link", "control"}}));
  // The pid is not the guest's, which shows that the refusal covers processes descended from it as
  // well.
  EXPECT_NE(linked.run->records("link-refused", {{"link", "control"}})[0]["pid"], linked.run->guest_pid());
  std::vector<std::string> cases;
  for (const auto& event : linked.run->records("case")) {
    cases.push_back(event["name"]);
  }
  // The unfinished "Half" is missing: a line cut off by the time limit is not carried out.
  EXPECT_THAT(cases, ElementsAre("Whole", "More1", "More2", "More3", "More4", "More5", "More6", "More7"));
  (void)close(idle);
  (void)close(steps);
  expect_run_stops(linked);
}

TEST(MachineLinkTrust, LiveRunsLinkDirectoryIsRefusedAndADeadRunsSocketsAreTakenOver) {
  harness::TempDir links;
  // What a run that died leaves: sockets nobody listens on.
  for (const char* name : {"pipe", "qemud"}) {
    // Binding creates the socket's file, and closing the descriptor does not remove it. The path
    // must fit in sun_path with its closing zero byte, as nothing checks its length before the
    // copy.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = links.path + "/" + name;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    (void)close(fd);
  }
  // This run has to replace the two dead sockets to start at all, and its sleeping guest keeps it
  // alive while the second run tries the same directory.
  SandboxRun live({"--machine-link=" + links.path}, {"/bin/sleep", "30"}, 40);
  ASSERT_TRUE(live.wait_for("guest-exec", 1, 10)) << live.error_output();
  SandboxRun second({"--machine-link=" + links.path}, {"/bin/true"});
  EXPECT_EQ(second.wait_exit(10), 125);
  EXPECT_THAT(second.error_output(), HasSubstr("in use by a live run"));
  // The first run still ends in the usual way, so the refused second run did not bring it down.
  EXPECT_EQ(live.stop(), 124);
}

}  // namespace
