// The qemud relay's end: what a client had written before the relay stopped
// is in the record, not lost because the run ended first, and taken up to
// its bound; and a client writing without pause holds up no other.

#include "host/simulator/qemud_relay.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"
#include "tools/full_transfer.h"

using ::testing::ElementsAre;

// While set, the relay's reads of relaying clients find nothing, as if they
// had sent nothing yet; its drain at the stop (MSG_DONTWAIT) reads as ever.
// Linked in place of recv (-Wl,--wrap=recv); the test reads with read().
std::atomic<bool> s_reads_find_nothing{false};

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" ssize_t __real_recv(int fd, void* buf, size_t size, int flags);

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" ssize_t __wrap_recv(int fd, void* buf, size_t size, int flags) {
  if (s_reads_find_nothing && (flags & MSG_DONTWAIT) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return __real_recv(fd, buf, size, flags);
}

// While set, every accept fails as at the host's descriptor limit; each
// failure is counted, and the relay's next poll is looked at: watching the
// listener again at once would only spin. Linked in place of accept4 and
// poll (-Wl,--wrap=accept4,--wrap=poll).
std::atomic<bool> s_accepts_fail{false};
std::atomic<int> s_failed_accepts{0};
std::atomic<int> s_listener{-1};
std::atomic<bool> s_just_failed{false};
std::atomic<int> s_listener_watched_after_a_failure{0};

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" int __real_accept4(int fd, sockaddr* address, socklen_t* length, int flags);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (s_accepts_fail) {
    s_listener = fd;
    s_just_failed = true;
    ++s_failed_accepts;
    errno = EMFILE;
    return -1;
  }
  return __real_accept4(fd, address, length, flags);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  if (s_just_failed.exchange(false)) {
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].fd == s_listener) {
        ++s_listener_watched_after_a_failure;
      }
    }
  }
  return __real_poll(fds, count, timeout);
}

namespace {

const std::string kWake = "power:screen_state:wake";
const std::string kStandby = "power:screen_state:standby";

struct Dir {
  Dir() {
    char name[] = "/tmp/orvane-relay-test.XXXXXX";
    path = mkdtemp(name) != nullptr ? name : "";
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The command texts in a record.
// The events of `kind` in a record.
std::vector<nlohmann::json> events_of(const std::string& record, const std::string& kind) {
  std::vector<nlohmann::json> found;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("kind", "") == kind) {
      found.push_back(std::move(event));
    }
  }
  return found;
}

std::vector<std::string> commands(const std::string& record) {
  std::vector<std::string> texts;
  for (const auto& event : events_of(record, "command")) {
    texts.push_back(event.value("text", ""));
  }
  return texts;
}

std::string frame(const std::string& text) {
  char length[5];
  (void)std::snprintf(length, sizeof(length), "%04zx", text.size());
  return length + text;
}

// Whole wake frames, 64 KiB of them or just more: one large write's worth.
std::string wake_frames() {
  std::string frames;
  while (frames.size() < std::size_t{64} * 1024) {
    frames += frame(kWake);
  }
  return frames;
}

TEST(QemudRelay, TakesWhatTheClientWroteBeforeItStopped) {
  // The split answer holds the relay's thread for 100 ms between its two
  // bytes; the commands are written and the relay stopped meanwhile, so the
  // relay sees that it is stopping before it has read a byte of them.
  Dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string record = dir.path + "/events";
  {
    emuhost::EventLog events(open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    emuhost::HostConfig config;
    config.qemud = emuhost::QemudAnswer::Split;
    emuhost::EmulatorHost host(config, events);
    emuhost::QemudRelay relay(host, dir.path + "/qemud");
    ASSERT_EQ(relay.start(), "");
    const int client = emuhost::connect_unix(dir.path + "/qemud");
    ASSERT_GE(client, 0);
    ASSERT_EQ(tools::send_whole(client, "hw-control", 10), 10U);
    char first = 0;
    ASSERT_EQ(recv(client, &first, 1, 0), 1);
    ASSERT_EQ(first, 'O');
    const std::string both = frame(kWake) + frame(kStandby);
    ASSERT_EQ(tools::send_whole(client, both.data(), both.size()), both.size());
    relay.stop();
    (void)close(client);
  }
  EXPECT_THAT(commands(record), ElementsAre(kWake, kStandby));
}

// Whether the record's first lines hold a command; read no further, as the
// record grows fast.
bool begins_with_a_command(const std::string& record) {
  std::ifstream in(record);
  std::string line;
  for (int i = 0; i < 16 && std::getline(in, line); ++i) {
    if (line.find(R"("kind":"command")") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A client of the relay that has named hw-control and been answered.
int relaying_client(const std::string& socket) {
  const int client = emuhost::connect_unix(socket);
  char answer[2] = {};
  if (client < 0 || tools::send_whole(client, "hw-control", 10) != 10 || read(client, answer, 2) != 2 ||
      answer[0] != 'O' || answer[1] != 'K') {
    return -1;
  }
  return client;
}

TEST(QemudRelay, TheDrainAtItsStopTakesAtMostItsBound) {
  Dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string record = dir.path + "/events";
  std::size_t written = 0;
  {
    emuhost::EventLog events(open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    emuhost::HostConfig config;
    emuhost::EmulatorHost host(config, events);
    emuhost::QemudRelay relay(host, dir.path + "/qemud");
    ASSERT_EQ(relay.start(), "");
    const int client = relaying_client(dir.path + "/qemud");
    ASSERT_GE(client, 0);
    s_reads_find_nothing = true;
    // Room for more than the bound in the client's socket (root may pass the system's cap).
    const int room = 4 << 20;
    if (setsockopt(client, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0) {
      (void)setsockopt(client, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
    (void)fcntl(client, F_SETFL, O_NONBLOCK);
    const std::string frames = wake_frames();
    for (ssize_t n = 0; n >= 0 && written < std::size_t{1024} * 1024; written += static_cast<std::size_t>(n)) {
      n = send(client, frames.data(), frames.size(), MSG_NOSIGNAL);
    }
    relay.stop();
    s_reads_find_nothing = false;
    (void)close(client);
  }
  if (written <= std::size_t{300} * 1024) {
    // Only root may raise a socket's buffer past the system's cap.
    GTEST_SKIP() << "this user's socket holds " << written << " bytes, less than the drain's bound and a frame";
  }
  const auto cut = events_of(record, "qemud-cut");
  ASSERT_THAT(cut, ::testing::SizeIs(1)) << written << " bytes written, and no cut recorded";
  EXPECT_EQ(cut[0].value("taken", 0U), 256U * 1024);
  // The commands that the 256 KiB taken held whole, each 27 bytes.
  EXPECT_EQ(commands(record).size(), 256U * 1024 / 27);
}

TEST(QemudRelay, AClientWritingWithoutPauseHoldsUpNoOthersHandshake) {
  Dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string record = dir.path + "/events";
  emuhost::EventLog events(open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // The flood's commands past the first MiB are counted, not written.
  events.set_limit(1 << 20);
  emuhost::HostConfig config;
  emuhost::EmulatorHost host(config, events);
  emuhost::QemudRelay relay(host, dir.path + "/qemud");
  ASSERT_EQ(relay.start(), "");
  const int flood = relaying_client(dir.path + "/qemud");
  ASSERT_GE(flood, 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const std::string frames = wake_frames();
    // Faster than the relay reads and records it: the relay's every read finds more.
    while (!done && send(flood, frames.data(), frames.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  // The other client comes once the relay is reading the flood: its
  // commands are in the record.
  while (!begins_with_a_command(record)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A backstop only: a relay held by the flood would leave this read waiting.
  const int other = emuhost::connect_unix(dir.path + "/qemud");
  ASSERT_GE(other, 0);
  const timeval backstop{60, 0};
  (void)setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof(backstop));
  char answer[2] = {};
  const bool answered = tools::send_whole(other, "hw-control", 10) == 10 && read(other, answer, 2) == 2;
  done = true;
  writer.join();
  relay.stop();
  (void)close(flood);
  (void)close(other);
  EXPECT_TRUE(answered) << "the handshake beside the flood was never answered";
  EXPECT_EQ(std::string(answer, 2), "OK");
}

TEST(QemudRelay, AfterAFailedAcceptTheRelayBacksOffAndThenServesTheWaitingClient) {
  Dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string record = dir.path + "/events";
  emuhost::EventLog events(open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  emuhost::HostConfig config;
  emuhost::EmulatorHost host(config, events);
  emuhost::QemudRelay relay(host, dir.path + "/qemud");
  ASSERT_EQ(relay.start(), "");
  s_accepts_fail = true;
  // The connection waits in the backlog while the accepts fail.
  const int client = emuhost::connect_unix(dir.path + "/qemud");
  ASSERT_GE(client, 0);
  while (s_failed_accepts < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s_accepts_fail = false;
  const timeval backstop{60, 0};
  (void)setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &backstop, sizeof(backstop));
  char answer[2] = {};
  const bool answered = tools::send_whole(client, "hw-control", 10) == 10 && read(client, answer, 2) == 2;
  relay.stop();
  (void)close(client);
  EXPECT_EQ(s_listener_watched_after_a_failure, 0) << "the relay watched its listener at once after a failure";
  EXPECT_TRUE(answered);
  EXPECT_EQ(std::string(answer, 2), "OK");
  EXPECT_THAT(events_of(record, "accept-failed"), ::testing::SizeIs(1)) << "recorded once a run of failures";
}

}  // namespace
