#include "host/link/link_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace emuhost {

LinkStream::LinkStream(const char* name, EventLog& events, Serve serve)
    : name_(name), events_(events), serve_(std::move(serve)) {}

LinkStream::~LinkStream() { stop(); }

std::string LinkStream::start(const std::string& socket_path) {
  // The machine connects as this run's user, before it drops any privilege;
  // nobody else needs to reach the socket.
  if (std::string error = listener_.listen_owner_only(socket_path); !error.empty()) {
    return error;
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void LinkStream::stop() {
  if (!listener_.is_open()) {
    return;
  }
  stopping_ = true;
  if (const int port = port_; port >= 0) {
    // Ends a read held up inside a frame, or a send the machine does not take.
    (void)shutdown(port, SHUT_RDWR);
  }
  thread_.join();
  // Closed only here, so that the shutdown above cannot meet a descriptor
  // number that run() had closed and something else reused.
  if (const int port = port_.exchange(-1); port >= 0) {
    (void)close(port);
  }
  listener_.close();
}

void LinkStream::expect_peer(pid_t pid) { peer_ = pid > 0 ? pid : -1; }

int LinkStream::accept_peer() {
  bool failing = false;
  const auto failed = [&](int error) {
    // Recorded once a run of failures, not once a retry.
    if (!failing) {
      events_.add(Event("accept-failed").with("link", name_).with("error", std::strerror(error)));
    }
    failing = true;
  };
  for (;;) {
    const int port = accept_connection(listener_.fd(), stopping_, failed);
    if (port < 0) {
      return -1;
    }
    failing = false;
    const Peer peer = peer_of(port);
    while (peer_ == 0 && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stopping_) {
      (void)close(port);
      return -1;
    }
    if (peer.pid > 0 && peer.pid == peer_) {
      return port;
    }
    events_.add(Event("link-refused").with("link", name_).with("pid", peer.pid));
    (void)close(port);
  }
}

void LinkStream::run() {
  const int port = accept_peer();
  if (port < 0) {
    return;
  }
  port_ = port;
  if (!stopping_) {
    const std::string reason = serve_(port, stopping_);
    events_.add(Event("link-end").with("link", name_).with("reason", reason));
  }
  // The machine sees its link end; stop() closes the descriptor.
  (void)shutdown(port, SHUT_RDWR);
}

}  // namespace emuhost
