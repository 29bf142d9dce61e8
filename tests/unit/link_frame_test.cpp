// Reading one frame of a machine's link off a stream: the header whole, its
// check, then exactly the payload it announces, never past the buffer.

#include "host/link/link_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

struct Header {
  std::uint32_t length;
};

std::string accept_all(const Header&) { return {}; }

class LinkFrame : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (const int fd : fds_) {
      if (fd >= 0) {
        (void)close(fd);
      }
    }
  }
  void machine_sends(const std::string& bytes) const {
    ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void machine_closes() {
    (void)close(fds_[1]);
    fds_[1] = -1;
  }
  static std::string header_bytes(std::uint32_t length) {
    return std::string(reinterpret_cast<const char*>(&length), sizeof(length));
  }
  int port() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(LinkFrame, PayloadAsLongAsTheBufferIsReadWholeAndOneByteMoreIsNot) {
  std::array<char, 8> payload{};
  Header header{};
  machine_sends(header_bytes(8) + "12345678");
  EXPECT_EQ(emuhost::read_link_frame(port(), header, payload, accept_all), "");
  EXPECT_EQ(std::string(payload.data(), 8), "12345678");
  // A check that lets any length through still leaves the buffer's bound.
  machine_sends(header_bytes(9) + "123456789");
  EXPECT_EQ(emuhost::read_link_frame(port(), header, payload, accept_all), "a frame cut short");
}

TEST_F(LinkFrame, HeaderOrPayloadCutShortAndTheStreamsEndAreNamed) {
  std::array<char, 8> payload{};
  Header header{};
  machine_sends(header_bytes(4) + "ab");
  machine_closes();
  EXPECT_EQ(emuhost::read_link_frame(port(), header, payload, accept_all), "a frame cut short");
  SetUp();
  machine_sends("ab");
  machine_closes();
  EXPECT_EQ(emuhost::read_link_frame(port(), header, payload, accept_all), "a frame cut short");
  SetUp();
  machine_closes();
  EXPECT_EQ(emuhost::read_link_frame(port(), header, payload, accept_all), "the machine closed the link");
}

TEST_F(LinkFrame, CheckRefusesTheHeaderBeforeAnyPayloadIsRead) {
  std::array<char, 8> payload{};
  Header header{};
  machine_sends(header_bytes(3) + "abc");
  EXPECT_EQ(emuhost::read_link_frame(port(), header, payload, [](const Header&) { return std::string("no"); }), "no");
  char rest[3];
  EXPECT_EQ(recv(port(), rest, sizeof(rest), MSG_DONTWAIT), 3) << "the payload is left unread";
}

void on_signal(int /*sig*/) {}

TEST_F(LinkFrame, InterruptedHeaderReadIsRepeated) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the read returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  const pthread_t reader = pthread_self();
  std::thread interrupter([this, reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    machine_sends(header_bytes(2) + "ok");
  });
  std::array<char, 8> payload{};
  Header header{};
  const std::string wrong = emuhost::read_link_frame(port(), header, payload, accept_all);
  interrupter.join();
  (void)sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(wrong, "");
  EXPECT_EQ(std::string(payload.data(), header.length), "ok");
}

}  // namespace
