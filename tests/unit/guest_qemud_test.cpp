// The guest link's qemud relay below the machine: real clients of a real
// listening socket, and the qemud port a socket pair whose other end the
// test reads and answers as the host would. A user's share of
// connections and the room kept beside it, the unread bound of a client
// that asks and never reads, the host's closes, and the link's end.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/host_port.h"
#include "vm/guest/link/qemud_socket.h"

namespace {

namespace qemud = guest_link::qemud;
using qemud_link::FrameHeader;

using Sent = fakes::HostFrame<FrameHeader>;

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
    host_.fd = ends[1];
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
    if (host_.fd >= 0) {
      (void)close(host_.fd);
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
  // The host's bytes waiting in the relay for `connection`'s client; -1
  // once the relay holds no such client.
  long queued_for(std::uint32_t connection) const {
    const auto found = relay_->clients.find(connection);
    return found != relay_->clients.end() ? static_cast<long>(guest_link::unsent(found->second.out)) : -1L;
  }
  std::vector<Sent> host_takes() {
    return host_.takes([this] { turn(); });
  }
  void host_sends(qemud_link::Kind kind, std::uint32_t connection, const std::string& payload) {
    const FrameHeader header{kind, 0, static_cast<std::uint16_t>(payload.size()), connection};
    ASSERT_TRUE(host_.sends(header, payload, [this] { turn(); }));
  }

  std::string dir_;
  std::string socket_;
  fakes::HostPort<FrameHeader> host_{qemud_link::kMaxPayload};
  std::unique_ptr<qemud::Relay> relay_;
  std::vector<int> clients_;
};

TEST_F(GuestQemud, AUserHoldsItsShareOfConnectionsAndTheNextIsClosedAtOnce) {
  for (std::size_t i = 0; i < guest_link::kQemud.share; ++i) {
    EXPECT_FALSE(closed(connect_client())) << "connection " << i;
  }
  const std::vector<Sent> opened = host_takes();
  ASSERT_EQ(opened.size(), guest_link::kQemud.share);
  EXPECT_EQ(opened.back().header.kind, qemud_link::kOpen);
  EXPECT_TRUE(closed(connect_client())) << "one past the user's share";
  EXPECT_THAT(host_takes(), ::testing::IsEmpty()) << "the host never hears of a connection refused";
}

TEST_F(GuestQemud, UsersTakeTheirShareLeavingANewcomerItsFirstFewAndRootItsReserve) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "connecting as other users needs root";
  }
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
  // A child of user `user` connects `count` times and waits to be ended;
  // the relay takes its connections before the next child starts. How
  // many of them the relay kept.
  const auto hold_as = [&](uid_t user, std::size_t count) -> std::size_t {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      (void)close(ready[0]);
      if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0) {
        _exit(1);
      }
      std::size_t connected = 0;
      for (std::size_t i = 0; i < count; ++i) {
        connected += connect_only() >= 0 ? 1 : 0;
      }
      (void)::write(ready[1], connected == count ? "r" : "x", 1);
      for (;;) {
        (void)pause();
      }
    }
    children.pids.push_back(child);
    (void)close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r') << "user " << user << " could not connect";
    (void)close(ready[0]);
    turn();
    std::size_t kept = 0;
    for (const auto& [connection, client] : relay_->clients) {
      kept += client.owner == user ? 1 : 0;
    }
    return kept;
  };
  const auto unprivileged = [this] {
    std::size_t others = 0;
    for (const auto& [connection, client] : relay_->clients) {
      others += client.owner != 0 ? 1 : 0;
    }
    return others;
  };
  // Root's own connections take nothing from the others' part.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(closed(connect_client()));
  }
  // Four users at their share, each asking for more...
  for (uid_t user = 61000; user < 61004; ++user) {
    EXPECT_EQ(hold_as(user, guest_link::kQemud.share + 2), guest_link::kQemud.share) << "user " << user;
  }
  EXPECT_EQ(unprivileged(), qemud_link::kMaxConnections - guest_link::kQemud.reserve - guest_link::kQemud.kept);
  // ... leave a newcomer its first few, and newcomers together stop short
  // of root's reserve.
  EXPECT_EQ(hold_as(61010, guest_link::kQemud.few + 1), guest_link::kQemud.few);
  for (uid_t user = 61011; unprivileged() < qemud_link::kMaxConnections - guest_link::kQemud.reserve; ++user) {
    ASSERT_GT(hold_as(user, guest_link::kQemud.few), 0U);
    ASSERT_LT(user, 61100U);
  }
  EXPECT_EQ(hold_as(61100, 1), 0U) << "a newcomer took from root's reserve";
  EXPECT_EQ(unprivileged(), qemud_link::kMaxConnections - guest_link::kQemud.reserve);
  // Root's daemons find the reserve: up to the link's bound.
  while (relay_->clients.size() < qemud_link::kMaxConnections) {
    ASSERT_FALSE(closed(connect_client())) << "root's connection " << relay_->clients.size();
  }
  EXPECT_TRUE(closed(connect_client())) << "one past the link's bound";
}

TEST_F(GuestQemud, AClientThatLeavesMoreThanItsBoundUnreadIsEndedAndTheHostTold) {
  const int client = connect_client();
  const std::vector<Sent> opened = host_takes();
  ASSERT_EQ(opened.size(), 1U);
  const std::uint32_t connection = opened[0].header.connection;
  const auto queued = [&] { return queued_for(connection); };
  // The client's socket fills first; then the relay's queue for it, up to
  // its bound exactly, and the client is still served...
  const std::string chunk(qemud_link::kMaxPayload, 'a');
  std::size_t sent = 0;
  for (int i = 0; i < 4096 && queued() == 0; ++i) {
    host_sends(qemud_link::kData, connection, chunk);
    sent += chunk.size();
  }
  while (queued() >= 0 && queued() < static_cast<long>(qemud::kClientQueue)) {
    const auto gap = static_cast<std::size_t>(static_cast<long>(qemud::kClientQueue) - queued());
    host_sends(qemud_link::kData, connection, std::string(std::min<std::size_t>(gap, qemud_link::kMaxPayload), 'b'));
    sent += std::min<std::size_t>(gap, qemud_link::kMaxPayload);
  }
  ASSERT_EQ(queued(), static_cast<long>(qemud::kClientQueue)) << "ended at its bound, not past it";
  // ... and one byte past it ends the client.
  long before = 0;
  while (queued() >= 0) {
    before = queued();
    host_sends(qemud_link::kData, connection, "c");
    sent += 1;
  }
  EXPECT_EQ(before, static_cast<long>(qemud::kClientQueue));
  EXPECT_TRUE(relay_->clients.empty());
  const std::vector<Sent> told = host_takes();
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].header.kind, qemud_link::kClose);
  EXPECT_EQ(told[0].header.connection, connection);
  // What waited for it is dropped: it reads what reached its socket, then
  // the end.
  std::size_t got = 0;
  char buf[65536];
  for (ssize_t n = 0; (n = recv(client, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  EXPECT_LT(got, sent);
  EXPECT_TRUE(closed(client));
}

// The host closes a connection while bytes still wait for a slow client:
// an orderly close keeps them for the client, a reset drops them.
TEST_F(GuestQemud, AHostsOrderlyCloseKeepsTheBytesQueuedAndAResetDropsThem) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "a reset" : "an orderly close");
    const int client = connect_client();
    const std::vector<Sent> opened = host_takes();
    ASSERT_EQ(opened.size(), 1U);
    const std::uint32_t connection = opened[0].header.connection;
    const auto queued = [&] { return queued_for(connection); };
    const std::string chunk(qemud_link::kMaxPayload, 'a');
    std::size_t sent = 0;
    for (int i = 0; i < 4096 && queued() < static_cast<long>(qemud::kClientQueue / 2); ++i) {
      host_sends(qemud_link::kData, connection, chunk);
      sent += chunk.size();
    }
    ASSERT_GT(queued(), 0L) << "nothing waited in the relay";
    host_sends(qemud_link::kClose, connection, reset ? std::string(1, qemud_link::kResetMark) : "");
    std::size_t got = 0;
    char buf[65536];
    bool ended = false;
    for (int i = 0; i < 100'000 && !ended; ++i) {
      const ssize_t n = recv(client, buf, sizeof(buf), MSG_DONTWAIT);
      ended = n == 0;
      got += n > 0 ? static_cast<std::size_t>(n) : 0;
      turn();
    }
    EXPECT_TRUE(ended) << "the client's connection was never closed";
    EXPECT_TRUE(relay_->clients.empty());
    if (reset) {
      EXPECT_LT(got, sent);
    } else {
      EXPECT_EQ(got, sent);
    }
    EXPECT_THAT(host_takes(), ::testing::IsEmpty()) << "the host hears nothing of an end it made";
  }
}

TEST_F(GuestQemud, OnceTheHostHasGoneEveryClientAndEachNewOneIsClosedAtOnce) {
  const int client = connect_client();
  ASSERT_EQ(host_takes().size(), 1U);
  (void)close(host_.fd);
  host_.fd = -1;
  turn();
  EXPECT_TRUE(closed(client));
  EXPECT_TRUE(closed(connect_client())) << "a client accepted after the link's end";
  EXPECT_TRUE(relay_->clients.empty());
}

}  // namespace
