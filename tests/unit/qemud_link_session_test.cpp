// The host's side of the qemud link, frame by frame: each promise of
// qemud_link_protocol.h, with socket pairs standing in for the relay's
// connections and the frames to the machine recorded.

#include "host/link/qemud_link_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fakes/machine_end.h"

using emuhost::QemudLinkSession;
using qemud_link::FrameHeader;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

using Sent = fakes::SentFrame<FrameHeader>;

// Drives a session through the two callbacks it is built with. One passes its frames for the
// machine to the recorder, the other makes a socket pair for a connection, giving the session one
// end and keeping the other in relays for the test to write, read or close.
class QemudLinkSessionTest : public ::testing::Test {
 protected:
  QemudLinkSessionTest()
      : session([this](const FrameHeader& header, std::span<const char> data) { return machine.send(header, data); },
                [this] {
                  // A failed socketpair gives the session -1 and adds nothing to relays, so relays
                  // holds an entry only for a connection that was made.
                  int pair[2];
                  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                    return -1;
                  }
                  relays.push_back(pair[1]);
                  return pair[0];
                }) {}
  ~QemudLinkSessionTest() override {
    // A test that closes a relay's end itself stores -1 in its place: close(-1) merely fails,
    // while the old number could by then belong to another descriptor.
    for (const int fd : relays) {
      (void)close(fd);
    }
  }

  // Gives the session's complaint, or an empty string when it accepts the frame. The header's
  // length comes from `data` through a 16-bit cast, so `data` must stay below 65536 bytes.
  std::string frame(qemud_link::Kind kind, std::uint32_t connection, const std::string& data = "") {
    const FrameHeader header{kind, 0, static_cast<std::uint16_t>(data.size()), connection};
    return fakes::hand_frame(session, header, data);
  }
  // What the relay's end of `connection` got, waiting up to a second.
  static std::string relay_got(int fd) {
    // An empty result means a timeout, an ended connection or a failed read alike. One recv is
    // made, so text longer than the 64-byte buffer would come back cut.
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (poll(&p, 1, 1000) != 1) {
      return "";
    }
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  // The recorder and relays are declared before the session, so they are destroyed after it and
  // its callbacks never reach a dead member.
  fakes::MachineEnd<FrameHeader> machine;
  std::vector<int> relays;  // the relay's ends, in the order connected
  QemudLinkSession session;
};

TEST(QemudLinkHeader, EachFieldIsCheckedAtItsBoundAndOnePast) {
  struct Case {
    const char* name;
    FrameHeader header;
    const char* wrong;
  };
  // An empty `wrong` marks a valid header. Messages give the kind as a number, so 'z' shows as
  // 122. A close checked here may carry no payload, though one the session sends may carry the
  // reset mark.
  const std::vector<Case> cases{
      {"an open", {qemud_link::kOpen, 0, 0, 1}, ""},
      {"the reserved byte", {qemud_link::kOpen, 1, 0, 1}, "reserved byte not zero"},
      {"data of nothing", {qemud_link::kData, 0, 0, 1}, "data of 0 bytes"},
      {"data of one byte", {qemud_link::kData, 0, 1, 1}, ""},
      {"data at the bound", {qemud_link::kData, 0, qemud_link::kMaxPayload, 1}, ""},
      {"data one past the bound", {qemud_link::kData, 0, qemud_link::kMaxPayload + 1, 1}, "data of 4097 bytes"},
      {"a payload on an open", {qemud_link::kOpen, 0, 1, 1}, "a payload of 1 bytes on kind 111"},
      {"a payload on a close", {qemud_link::kClose, 0, 1, 1}, "a payload of 1 bytes on kind 99"},
      {"an unknown kind", {'z', 0, 0, 1}, "unknown kind 122"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QemudLinkSession::check_header(c.header), c.wrong) << c.name;
  }
}

TEST_F(QemudLinkSessionTest, ConnectionsAreNumberedUpwardAndDataNeedsAnOpenedOne) {
  EXPECT_EQ(frame(qemud_link::kData, 0, "x"), "connection 0 was never opened");
  EXPECT_EQ(frame(qemud_link::kClose, 0), "connection 0 was never opened");
  // Numbers may skip: the first open is 2. After it 3 is still unopened, while opening 2 or 1
  // again is refused for not being above 2.
  EXPECT_EQ(frame(qemud_link::kOpen, 2), "");
  EXPECT_EQ(frame(qemud_link::kData, 3, "x"), "connection 3 was never opened");
  EXPECT_EQ(frame(qemud_link::kOpen, 2), "connection 2 opened after 2");
  EXPECT_EQ(frame(qemud_link::kOpen, 1), "connection 1 opened after 2");
  // Data goes to that connection's relay, whole.
  EXPECT_EQ(frame(qemud_link::kData, 2, "hw-control"), "");
  // One entry shows that the refused opens connected nothing. The index is the order of
  // connecting, so relays[0] belongs to connection 2.
  ASSERT_THAT(relays, SizeIs(1));
  EXPECT_EQ(relay_got(relays[0]), "hw-control");
  EXPECT_THAT(machine.sent, IsEmpty());
}

TEST_F(QemudLinkSessionTest, OpensBeyondTheBoundAreClosedAtOnceAndStaleFramesDropped) {
  for (std::uint32_t c = 1; c <= qemud_link::kMaxConnections; ++c) {
    ASSERT_EQ(frame(qemud_link::kOpen, c), "");
  }
  EXPECT_THAT(machine.sent, IsEmpty()) << "the bound itself is taken";
  // Too many connections is no fault in the frame, so the answer is empty and the machine learns
  // of the refusal from a close frame.
  ASSERT_EQ(frame(qemud_link::kOpen, qemud_link::kMaxConnections + 1), "");
  ASSERT_THAT(machine.sent, SizeIs(1));
  EXPECT_EQ(machine.sent[0].header.kind, qemud_link::kClose);
  EXPECT_EQ(machine.sent[0].header.connection, qemud_link::kMaxConnections + 1);
  EXPECT_THAT(machine.sent[0].payload, IsEmpty());
  // Its frames, and a closed one's, crossed the ending: dropped.
  EXPECT_EQ(frame(qemud_link::kData, qemud_link::kMaxConnections + 1, "x"), "");
  EXPECT_EQ(frame(qemud_link::kClose, 1), "");
  EXPECT_EQ(frame(qemud_link::kData, 1, "x"), "");
  // One fewer than the bound: connection 1 was closed by the machine and the refused one never
  // counted.
  EXPECT_EQ(session.relays().size(), qemud_link::kMaxConnections - 1);
}

TEST_F(QemudLinkSessionTest, RelaysEndAndResetCrossToTheMachineAndNothingWaitingIsNoEnd) {
  ASSERT_EQ(frame(qemud_link::kOpen, 1), "");
  ASSERT_EQ(frame(qemud_link::kOpen, 2), "");
  ASSERT_EQ(frame(qemud_link::kOpen, 3), "");
  // Nothing to read yet is no hang-up.
  EXPECT_TRUE(session.relay_readable(1));
  EXPECT_THAT(machine.sent, IsEmpty());
  EXPECT_EQ(session.relays().count(1), 1U);
  ASSERT_EQ(send(relays[0], "OK", 2, 0), 2);
  EXPECT_TRUE(session.relay_readable(1));
  ASSERT_THAT(machine.sent, SizeIs(1));
  EXPECT_EQ(machine.sent[0].header.kind, qemud_link::kData);
  EXPECT_EQ(machine.sent[0].payload, "OK");
  // A hang-up, and a hang-up with bytes unread (a reset to its peer).
  (void)close(relays[1]);
  relays[1] = -1;
  // The result tells whether the machine took the frame, not whether the connection lives, so it
  // is true for a hang-up too.
  EXPECT_TRUE(session.relay_readable(2));
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(relays[2], SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  // These bytes must be waiting unread before the close below: they make the session's next read
  // fail with a reset instead of finding a plain end.
  ASSERT_EQ(frame(qemud_link::kData, 3, "unread"), "");
  (void)close(relays[2]);
  relays[2] = -1;
  EXPECT_TRUE(session.relay_readable(3));
  ASSERT_THAT(machine.sent, SizeIs(3));
  EXPECT_EQ(machine.sent[1].header.kind, qemud_link::kClose);
  EXPECT_THAT(machine.sent[1].payload, IsEmpty());
  EXPECT_EQ(machine.sent[2].header.kind, qemud_link::kClose);
  EXPECT_EQ(machine.sent[2].payload, std::string(1, qemud_link::kResetMark));
  EXPECT_THAT(session.relays(), SizeIs(1));
}

TEST_F(QemudLinkSessionTest, RelayThatTakesNoBytesIsClosedAndTheMachineHearsOfAReset) {
  ASSERT_EQ(frame(qemud_link::kOpen, 1), "");
  (void)close(relays[0]);
  relays[0] = -1;
  // The session learns of the closed relay from its failed send, with no relay_readable call
  // before. That ends one connection and not the link, so the frame itself is still accepted.
  ASSERT_EQ(frame(qemud_link::kData, 1, "0017power:screen_state:wake"), "");
  ASSERT_THAT(machine.sent, SizeIs(1));
  EXPECT_EQ(machine.sent[0].header.kind, qemud_link::kClose);
  EXPECT_EQ(machine.sent[0].header.connection, 1U);
  EXPECT_EQ(machine.sent[0].payload, std::string(1, qemud_link::kResetMark));
  EXPECT_THAT(session.relays(), IsEmpty());
}

TEST_F(QemudLinkSessionTest, MachineThatTakesNoFramesIsReportedAndLosesItsLink) {
  ASSERT_EQ(frame(qemud_link::kOpen, 1), "");
  ASSERT_EQ(send(relays[0], "OK", 2, 0), 2);
  machine.takes = false;
  EXPECT_FALSE(session.relay_readable(1));
  // Nor does a refusal it cannot be told of leave the link going.
  for (std::uint32_t c = 2; c <= qemud_link::kMaxConnections; ++c) {
    ASSERT_EQ(frame(qemud_link::kOpen, c), "");
  }
  EXPECT_EQ(frame(qemud_link::kOpen, qemud_link::kMaxConnections + 1), "the machine does not take its frames");
  (void)close(relays[0]);
  relays[0] = -1;
  // Sending to the closed relay fails, and the reset that should tell the machine fails as well,
  // so the frame reports the link's failure.
  EXPECT_EQ(frame(qemud_link::kData, 1, "x"), "the machine does not take its frames");
}

// The session owns the descriptor its connect callback returns, so the test closes only pair[1].
TEST(QemudLinkSessionEnd, RelayConnectionsCloseWithTheSession) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    QemudLinkSession session([](const FrameHeader&, std::span<const char>) { return true; },
                             [&pair] { return pair[0]; });
    const FrameHeader open{qemud_link::kOpen, 0, 0, 1};
    ASSERT_EQ(session.handle_frame(open, {}), "");
  }
  char byte = 0;
  // A recv of 0 is the end of the stream. Were the session's end still open, MSG_DONTWAIT would
  // make this -1 at once instead of hanging the test.
  EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), 0) << "the relay sees its connection end";
  (void)close(pair[1]);
}

}  // namespace
