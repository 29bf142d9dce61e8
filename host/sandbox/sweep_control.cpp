/*
 * Serves the control socket on one thread, which polls the wake-up eventfd, the listener and the
 * open connections together. Bytes from a connection gather in its ControlLines; each whole line
 * goes through command(), which builds a fresh HostConfig, hands it to the host and yields the
 * one-line answer. The connection list belongs to that thread while it runs, and stop() touches it
 * only after joining, so it needs no lock.
 */
#include "host/sandbox/sweep_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/sandbox/sandbox_options.h"

namespace sandbox {
namespace {

// A case's name as the record takes it: printable, without spaces.
bool is_case_name(const std::string& name) {
  constexpr std::size_t kMaxName = 256;
  return !name.empty() && name.size() <= kMaxName &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c <= '~'; });
}

// Returns at least one word, even for an empty line, so command() may read words[0] unchecked. Two
// tabs in a row give an empty word between them.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    // For the last word `tab` is npos, and the huge count that results makes substr() run to the
    // end of the line.
    words.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) {
      return words;
    }
    at = tab + 1;
  }
}

bool send_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  // The sockets do not block, so a peer that leaves its answers unread makes this fail instead of
  // holding up the thread; MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

}  // namespace

std::string SweepControl::start(const std::string& socket_path) {
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup_ < 0) {
    return std::string("cannot create an eventfd: ") + std::strerror(errno);
  }
  // Room for connections not yet taken, each of which is then answered.
  if (std::string error = listener_.listen_owner_only(socket_path, 512); !error.empty()) {
    return error;
  }
  // Started last, since run() uses both the eventfd and the listener. A failure above leaves no
  // thread, and stop() then just closes what was opened.
  thread_ = std::thread([this] { run(); });
  return {};
}

void SweepControl::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)write(wakeup_, &one, sizeof(one));
    // The descriptors below may be closed only after this, as run() could still be polling them.
    thread_.join();
  }
  for (const Connection& c : connections_) {
    (void)close(c.fd);
  }
  connections_.clear();
  listener_.close();
  if (wakeup_ >= 0) {
    (void)close(wakeup_);
    wakeup_ = -1;
  }
}

void SweepControl::run() {
  using Clock = std::chrono::steady_clock;
  auto listen_again = Clock::time_point{};  // after an accept that failed
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    // The nearest deadline: a line's, or the end of an accept's back-off.
    int wait_ms = -1;
    const auto until = [&](Clock::time_point at) {
      // Rounded up: with 0.4 ms left, rounding down would give poll() a wait of 0 and spin until
      // the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      wait_ms = static_cast<int>(wait_ms < 0 ? std::max<long>(ms, 0) : std::min<long>(wait_ms, std::max<long>(ms, 0)));
    };
    const bool listening = now >= listen_again;
    if (!listening) {
      until(listen_again);
    }
    // Slot 0 is the eventfd, slot 1 the listener and slot i + 2 connection i. poll() skips a
    // negative descriptor, so -1 rests the listener without moving the others.
    fds.assign({pollfd{wakeup_, POLLIN, 0}, pollfd{listening ? listener_.fd() : -1, POLLIN, 0}});
    for (const Connection& c : connections_) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      if (c.lines.begun()) {
        until(c.lines.deadline());
      }
    }
    if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      return;
    }
    if (fds[0].revents != 0) {
      return;
    }
    // Each connection in turn, before any new one is taken.
    for (std::size_t i = connections_.size(); i-- > 0;) {
      Connection& c = connections_[i];
      const bool late = c.lines.late(Clock::now());
      if (late) {
        (void)send_line(c.fd, "error: no whole line within " + std::to_string(kControlLineMs) + " ms");
      }
      if (late || (fds[i + 2].revents != 0 && !serve(c))) {
        (void)close(c.fd);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (listening && fds[1].revents != 0) {
      accept_one();
      if (accepts_failing_) {
        // A connection that could not be accepted keeps the listener readable, so without this
        // pause poll() would return at once, over and over.
        listen_again = Clock::now() + std::chrono::milliseconds(100);
      }
    }
  }
}

void SweepControl::accept_one() {
  const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Recorded once for a run of failures; the flag falls again with the next accept that works.
    if (emuhost::accept_failed_for_the_host(errno) && !accepts_failing_) {
      events_.add(emuhost::Event("accept-failed").with("link", "control").with("error", std::strerror(errno)));
    }
    accepts_failing_ = emuhost::accept_failed_for_the_host(errno);
    return;
  }
  accepts_failing_ = false;
  pid_t pid = -1;
  if (!allowed(fd, pid)) {
    events_.add(emuhost::Event("link-refused").with("link", "control").with("pid", pid));
    (void)close(fd);
  } else if (connections_.size() >= kMaxControlConnections) {
    (void)send_line(fd, "error: too many connections (" + std::to_string(kMaxControlConnections) + " are served)");
    (void)close(fd);
  } else {
    connections_.push_back(Connection{fd, {}});
  }
}

bool SweepControl::allowed(int fd, pid_t& pid) const {
  const emuhost::Peer peer = emuhost::peer_of(fd);
  // Set before any check, so that the "link-refused" event can name the peer.
  pid = peer.pid;
  if (peer.pid <= 0 || peer.uid != geteuid()) {
    return false;
  }
  struct stat ours {};
  struct stat theirs {};
  // Two processes share a PID namespace when these entries have the same device and inode. If
  // either stat() fails, as when the peer has already exited, the answer is no.
  return stat("/proc/self/ns/pid", &ours) == 0 &&
         stat(("/proc/" + std::to_string(peer.pid) + "/ns/pid").c_str(), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

bool SweepControl::serve(Connection& c) {
  char buf[1024];
  const ssize_t got = recv(c.fd, buf, sizeof(buf), 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (got <= 0) {
    return false;
  }
  std::vector<std::string> whole;
  const bool within =
      c.lines.take(std::string_view(buf, static_cast<std::size_t>(got)), std::chrono::steady_clock::now(), whole);
  // One read may bring several lines, answered in order; after a failed send the remaining ones
  // are not carried out.
  if (!std::all_of(whole.begin(), whole.end(),
                   [&](const std::string& line) { return send_line(c.fd, command(line)); })) {
    return false;
  }
  if (!within) {
    (void)send_line(c.fd, "error: a line longer than " + std::to_string(kMaxControlLine) + " bytes");
  }
  return within;
}

std::string SweepControl::command(const std::string& line) {
  const std::vector<std::string> words = split_tabs(line);
  if (words[0] != "case" || words.size() < 2) {
    return "error: no such command (case NAME OPTION...)";
  }
  if (!is_case_name(words[1])) {
    return "error: a case's name is printable, without spaces, and at most 256 characters";
  }
  // Starts from the defaults, so nothing carries over from the case before, and an error in a
  // later option leaves the host's present faults alone.
  emuhost::HostConfig config;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::size_t equals = word.find('=');
    if (word.rfind("--", 0) != 0 || equals == std::string::npos) {
      return "error: an option is --NAME=VALUE: '" + word + "'";
    }
    // Split at the first '=' only: "--fault=w@1:end=3" has it at 7, giving "fault" and
    // "w@1:end=3".
    if (std::string error = parse_host_option(word.substr(2, equals - 2), word.substr(equals + 1), config);
        !error.empty()) {
      return "error: " + error;
    }
  }
  // Recorded before the host changes, so that events the new faults cause come after their case's
  // name.
  events_.add(emuhost::Event("case").with("name", words[1]));
  host_.reconfigure(std::move(config));
  return "ok";
}

}  // namespace sandbox
