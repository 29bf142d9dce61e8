/*
 * Serves a line-based command socket on one background thread, which takes a connection, checks
 * who the peer is, and answers its commands until it hangs up or the channel stops. Bytes from the
 * socket are cut into lines, each line into tab-separated words, and a valid command becomes a new
 * host configuration plus an event in the record. The waits are short or given the stop flag, so
 * that stopping can join the thread.
 */
#include "host/sandbox/machine_control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/sandbox/sandbox_options.h"

namespace sandbox {
namespace {

// A case's name as the record takes it: printable, without spaces.
bool fit_name(const std::string& name) {
  constexpr std::size_t kMaxName = 256;
  return !name.empty() && name.size() <= kMaxName &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c <= '~'; });
}

// Gives at least one word, an empty one for an empty line, so a caller may read words[0]
// unchecked.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    words.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) {
      return words;
    }
    at = tab + 1;
  }
}

// A short send counts as a failure too, and makes serve() end the connection.
bool send_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

}  // namespace

std::string MachineControl::start(const std::string& socket_path) {
  if (std::string error = listener_.listen_owner_only(socket_path); !error.empty()) {
    return error;
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void MachineControl::stop() {
  if (!listener_.is_open()) {
    return;
  }
  stopping_ = true;
  // Joined before the listener closes, since run() still uses its descriptor.
  thread_.join();
  listener_.close();
}

void MachineControl::run() {
  while (!stopping_) {
    const int fd = emuhost::accept_connection(listener_.fd(), stopping_);
    if (fd < 0) {
      return;
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    // Zero would match no peer, so deciding before the id is set would let the machine in.
    while (machine_ == 0 && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (known && peer.pid != machine_) {
      serve(fd);
    } else {
      events_.add(emuhost::Event("link-refused").with("link", "control").with("pid", known ? peer.pid : -1));
    }
    (void)close(fd);
  }
}

void MachineControl::serve(int fd) {
  std::string held;
  char buf[1024];
  while (!stopping_) {
    if (!emuhost::wait_readable(fd, 100)) {
      continue;
    }
    const ssize_t got = recv(fd, buf, sizeof(buf), 0);
    if (got <= 0) {
      return;
    }
    held.append(buf, static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t end = held.find('\n');
      // Without a newline `end` is npos and the held size counts: 4096 bytes pass, 4097 do not, so
      // `held` cannot grow without bound.
      if (std::min(end, held.size()) > kMaxControlLine) {
        (void)send_line(fd, "error: a line longer than " + std::to_string(kMaxControlLine) + " bytes");
        return;
      }
      if (end == std::string::npos) {
        break;
      }
      const std::string line = held.substr(0, end);
      held.erase(0, end + 1);
      if (!send_line(fd, command(line))) {
        return;
      }
    }
  }
}

std::string MachineControl::command(const std::string& line) {
  const std::vector<std::string> words = split_tabs(line);
  if (words[0] != "case" || words.size() < 2) {
    return "error: no such command (case NAME OPTION...)";
  }
  if (!fit_name(words[1])) {
    return "error: a case's name is printable, without spaces, and at most 256 characters";
  }
  // Starts from the defaults, so nothing carries over from the previous case; an error below
  // returns before the host is touched.
  emuhost::HostConfig config;
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::size_t equals = word.find('=');
    if (word.rfind("--", 0) != 0 || equals == std::string::npos) {
      return "error: an option is --NAME=VALUE: '" + word + "'";
    }
    // Splits at the first '=': "--fault=w@1:end=3" gives "fault" and "w@1:end=3".
    if (std::string error = parse_host_option(word.substr(2, equals - 2), word.substr(equals + 1), config);
        !error.empty()) {
      return "error: " + error;
    }
  }
  events_.add(emuhost::Event("case").with("name", words[1]));
  host_.reconfigure(std::move(config));
  return "ok";
}

}  // namespace sandbox
