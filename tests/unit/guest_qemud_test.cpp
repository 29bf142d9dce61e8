// The guest link's qemud relay below the machine: real clients of a real
// listening socket, and the qemud port a socket pair whose other end the
// test reads and answers as the host would. A user's share of
// connections, the unread bound of a client that asks and never reads, and
// the link's end.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vm/guest_link/qemud_relay.h"

namespace {

namespace qemud = guest_link::qemud;
using qemud_link::FrameHeader;

struct Sent {
  FrameHeader header;
  std::string payload;
};

class GuestQemud : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/orvane-qemud-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    socket_ = dir_ + "/qemud";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    host_end_ = ends[1];
    relay_ = std::make_unique<qemud::Relay>();
    relay_->port.fd = ends[0];
    relay_->port.name = "the test's port";
    qemud::listen_at(*relay_, socket_.c_str());
  }
  void TearDown() override {
    for (const int fd : clients_) {
      (void)close(fd);
    }
    for (const auto& [connection, client] : relay_->clients) {
      (void)close(client.fd);
    }
    (void)close(relay_->listener);
    (void)close(relay_->port.fd);
    if (host_end_ >= 0) {
      (void)close(host_end_);
    }
    (void)unlink(socket_.c_str());
    (void)rmdir(dir_.c_str());
  }

  // One turn of the link's loop for the relay: as long as poll says
  // something moves.
  void turn() {
    for (int i = 0; i < 1000; ++i) {
      std::vector<pollfd> fds;
      qemud::add_poll_entries(*relay_, fds, 0);
      if (::poll(fds.data(), fds.size(), 0) <= 0) {
        return;
      }
      qemud::polled(*relay_, fds, 0);
    }
  }
  // A client's connection, not yet taken by the relay; -1 when refused.
  int connect_only() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      (void)close(fd);
      return -1;
    }
    return fd;
  }
  int connect_client() {
    const int fd = connect_only();
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    turn();
    return fd;
  }
  // Whether the relay has closed the client: its end reads as ended.
  static bool closed(int client) {
    pollfd p{client, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 0) == 1 && recv(client, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  std::vector<Sent> host_takes() {
    turn();
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(host_end_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      inbox_.append(buf, static_cast<std::size_t>(n));
      turn();
    }
    std::vector<Sent> frames;
    while (inbox_.size() >= sizeof(FrameHeader)) {
      FrameHeader header{};
      std::memcpy(&header, inbox_.data(), sizeof(header));
      if (inbox_.size() < sizeof(header) + header.length) {
        break;
      }
      frames.push_back({header, inbox_.substr(sizeof(header), header.length)});
      inbox_.erase(0, sizeof(header) + header.length);
    }
    return frames;
  }
  void host_sends(qemud_link::Kind kind, std::uint32_t connection, const std::string& payload) {
    const FrameHeader header{kind, 0, static_cast<std::uint16_t>(payload.size()), connection};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes += payload;
    ASSERT_EQ(::write(host_end_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    turn();
  }

  std::string dir_;
  std::string socket_;
  int host_end_ = -1;
  std::unique_ptr<qemud::Relay> relay_;
  std::vector<int> clients_;
  std::string inbox_;
};

TEST_F(GuestQemud, AUserHoldsItsShareOfConnectionsAndTheNextIsClosedAtOnce) {
  for (std::size_t i = 0; i < qemud::kConnectionShare; ++i) {
    EXPECT_FALSE(closed(connect_client())) << "connection " << i;
  }
  const std::vector<Sent> opened = host_takes();
  ASSERT_EQ(opened.size(), qemud::kConnectionShare);
  EXPECT_EQ(opened.back().header.kind, qemud_link::kOpen);
  EXPECT_TRUE(closed(connect_client())) << "one past the user's share";
  EXPECT_THAT(host_takes(), ::testing::IsEmpty()) << "the host never hears of a connection refused";
}

TEST_F(GuestQemud, UsersOtherThanRootLeaveItsReserve) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "connecting as other users needs root";
  }
  // Four users, each from a child of its own that connects as often as a
  // share allows and then waits to be ended; the relay takes each child's
  // connections before the next child starts.
  // Other users may reach the socket.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  // Each child is ended with the test, however it ends.
  struct Children {
    std::vector<pid_t> pids;
    ~Children() {
      for (const pid_t child : pids) {
        (void)kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
      }
    }
  } children;
  for (uid_t user = 61000; user < 61004; ++user) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)close(ready[0]);
      if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
        _exit(1);
      }
      std::size_t connected = 0;
      for (std::size_t i = 0; i < qemud::kConnectionShare; ++i) {
        connected += connect_only() >= 0 ? 1 : 0;
      }
      (void)::write(ready[1], connected == qemud::kConnectionShare ? "r" : "x", 1);
      for (;;) {
        (void)pause();
      }
    }
    children.pids.push_back(child);
    (void)close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r') << "user " << user << " could not connect";
    (void)close(ready[0]);
    turn();
  }
  std::size_t others = 0;
  for (const auto& [connection, client] : relay_->clients) {
    others += client.owner != 0 ? 1 : 0;
  }
  EXPECT_EQ(others, qemud_link::kMaxConnections - qemud::kConnectionReserve);
  EXPECT_FALSE(closed(connect_client())) << "root's daemon finds its reserve";
}

TEST_F(GuestQemud, AClientThatLeavesTheHostsBytesUnreadIsResetAndTheHostTold) {
  const int client = connect_client();
  const std::vector<Sent> opened = host_takes();
  ASSERT_EQ(opened.size(), 1U);
  const std::uint32_t connection = opened[0].header.connection;
  // Far more than the client's socket and the relay's bound hold.
  const std::string chunk(qemud_link::kMaxPayload, 'a');
  for (int i = 0; i < 512 && !closed(client); ++i) {
    host_sends(qemud_link::kData, connection, chunk);
  }
  EXPECT_TRUE(relay_->clients.empty()) << "the client is still served past its unread bound";
  const std::vector<Sent> told = host_takes();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].header.kind, qemud_link::kClose);
  EXPECT_EQ(told[0].header.connection, connection);
}

TEST_F(GuestQemud, OnceTheHostHasGoneEveryClientIsResetAndEachNewOneClosedAtOnce) {
  const int client = connect_client();
  ASSERT_EQ(host_takes().size(), 1U);
  (void)close(host_end_);
  host_end_ = -1;
  turn();
  EXPECT_TRUE(closed(client));
  EXPECT_TRUE(closed(connect_client())) << "a client accepted after the link's end";
  EXPECT_TRUE(relay_->clients.empty());
}

}  // namespace
