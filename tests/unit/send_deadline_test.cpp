// The deadlines of the host's sends, on a clock of the test's own: a send to
// the machine is whole within LinkStream::kSendDeadlineS of its first byte,
// header and payload together, however the machine takes the bytes; a
// machine's data for the relay is taken within kRelaySendDeadlineS, or its
// connection is reset. Each wait for room moves the test's clock on by a
// step and lets the peer take what the test says, so that 5 s can be told
// from 60 without waiting for either.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "host/link/link_stream.h"
#include "host/link/qemud_link_session.h"
#include "tools/full_transfer.h"
#include "wire/pipe_link_protocol.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// A clock that stands still but at each wait for room, where it moves on by
// `step` and calls `at_wait` with the wait's number (1, 2, ...). Past 1,000
// waits the peer takes everything, so that a send with no deadline ends.
class TestWaits : public tools::SendWaits {
 public:
  TestWaits(milliseconds step, std::function<void(int)> at_wait) : step_(step), at_wait_(std::move(at_wait)) {}
  steady_clock::time_point now() const override { return start + step_ * waits; }
  bool for_room(int /*fd*/, milliseconds /*left*/) const override {
    ++waits;
    at_wait_(waits);
    return true;
  }
  const steady_clock::time_point start = steady_clock::now();
  mutable int waits = 0;

 private:
  milliseconds step_;
  std::function<void(int)> at_wait_;
};

// Both ends of a stream, the sender's filled until it takes no more.
struct FullStream {
  FullStream() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string block(4096, 'f');
    while (send(fds[0], block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
  }
  ~FullStream() {
    (void)close(fds[0]);
    (void)close(fds[1]);
  }
  FullStream(const FullStream&) = delete;
  FullStream& operator=(const FullStream&) = delete;
  // The peer takes up to `most` bytes of what waits for it.
  void take(std::size_t most) const {
    std::vector<char> buf(65536);
    while (most > 0) {
      const ssize_t n = recv(fds[1], buf.data(), std::min(buf.size(), most), MSG_DONTWAIT);
      if (n <= 0) {
        return;
      }
      most -= static_cast<std::size_t>(n);
    }
  }
  int sender() const { return fds[0]; }
  int fds[2] = {-1, -1};
};

constexpr std::size_t kAll = SIZE_MAX;

TEST(SendDeadline, APeerThatTakesALittleAtEachWaitLosesTheSendAtTheDeadlineNotAtTheLastByte) {
  const FullStream stream;
  TestWaits waits(std::chrono::seconds(1), [&](int n) { stream.take(n > 1000 ? kAll : 16384); });
  const std::string data(std::size_t{4} << 20U, 'd');
  const std::size_t sent =
      tools::send_whole_by(stream.sender(), data.data(), data.size(), waits.start + std::chrono::seconds(5), waits);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(sent, data.size());
  EXPECT_GT(sent, 0U) << "the peer took something at each wait";
  EXPECT_EQ(waits.waits, 5) << "the deadline is the whole send's, not restarted by what the peer took";
}

TEST(SendDeadline, AFrameToTheMachineIsWholeWithinFiveSecondsOfItsFirstByte) {
  struct Case {
    const char* name;
    std::function<std::size_t(int wait)> takes;  // what the machine takes at each wait
    bool whole;
  };
  const std::vector<Case> cases{
      {"a machine that takes nothing", [](int n) { return n > 1000 ? kAll : 0; }, false},
      // The header waits 3 s, then the payload would need 3 more: the
      // payload has what is left of the frame's 5 s, not 5 s of its own.
      {"a header that waits 3 s, then a payload that would take 3 s more",
       [](int n) { return n == 3 || n > 5 ? kAll : 0; }, false},
      {"a machine that takes what it can at each wait", [](int) { return kAll; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FullStream stream;
    TestWaits waits(std::chrono::seconds(1), [&](int n) { stream.take(c.takes(n)); });
    const pipe_link::FrameHeader header{pipe_link::kRead, {}, 1, 1, 0, 0};
    const std::string payload(std::size_t{512} << 10U, 'p');
    const bool whole = emuhost::LinkStream::send_to_machine(
        stream.sender(), header, std::span<const char>(payload.data(), payload.size()), waits);
    EXPECT_EQ(whole, c.whole);
    if (!c.whole) {
      EXPECT_EQ(waits.waits, 5) << "given up at 5 s of the test's clock, the bound the docs give";
    }
  }
}

TEST(SendDeadline, DataARelayConnectionDoesNotTakeWithinASecondResetsIt) {
  // The relay's end of the connection is full and takes nothing; each wait
  // is a quarter of a second of the test's clock.
  const FullStream relay;
  int relay_fd = relay.sender();
  TestWaits waits(milliseconds(250), [&](int n) { relay.take(n > 1000 ? kAll : 0); });
  std::vector<qemud_link::FrameHeader> to_machine;
  std::string reset;
  emuhost::QemudLinkSession session(
      [&](const qemud_link::FrameHeader& header, std::span<const char> data) {
        to_machine.push_back(header);
        reset.assign(data.data(), data.size());
        return true;
      },
      [&] { return dup(relay_fd); }, waits);
  ASSERT_EQ(session.handle_frame({qemud_link::kOpen, 0, 0, 1}, {}), "");
  const std::string data(4096, 'x');
  ASSERT_EQ(session.handle_frame({qemud_link::kData, 0, static_cast<std::uint16_t>(data.size()), 1},
                                 std::span<const char>(data.data(), data.size())),
            "");
  ASSERT_EQ(to_machine.size(), 1U) << "the machine heard nothing of its connection";
  EXPECT_EQ(to_machine[0].kind, qemud_link::kClose);
  EXPECT_EQ(reset, std::string(1, qemud_link::kResetMark));
  EXPECT_EQ(waits.waits, 4) << "given up after a second of the test's clock (four waits of a quarter), the bound "
                               "the docs give";
}

}  // namespace
