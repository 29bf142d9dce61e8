#include "host/link/pipe_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "host/link/link_frame.h"
#include "host/link/pipe_link_session.h"
#include "tools/full_transfer.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

using pipe_link::FrameHeader;

PipeLink::PipeLink(EmulatorHost& host, EventLog& events) : host_(host), events_(events) {}

PipeLink::~PipeLink() { stop(); }

std::string PipeLink::start(const std::string& socket_path) {
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup_ < 0) {
    return std::string("cannot create an eventfd: ") + std::strerror(errno);
  }
  if (std::string error = listener_.listen(socket_path); !error.empty()) {
    return error;
  }
  // Called with the host's lock held: it only notes the channel and wakes
  // the link's thread, which answers on the stream itself.
  host_.on_readable([this](unsigned id) {
    {
      const std::lock_guard lock(ready_mutex_);
      ready_.insert(id);
    }
    const std::uint64_t one = 1;
    (void)write(wakeup_, &one, sizeof(one));
  });
  thread_ = std::thread([this] { run(); });
  return {};
}

void PipeLink::stop() {
  if (!listener_.is_open()) {
    if (wakeup_ >= 0) {
      (void)close(wakeup_);
      wakeup_ = -1;
    }
    return;
  }
  stopping_ = true;
  if (const int port = port_; port >= 0) {
    // Ends a read held up inside a frame, or a send the machine does not take.
    (void)shutdown(port, SHUT_RDWR);
  }
  thread_.join();
  host_.on_readable(nullptr);
  // Closed only here, so that the shutdown above cannot meet a descriptor
  // number that run() had closed and something else reused.
  if (const int port = port_.exchange(-1); port >= 0) {
    (void)close(port);
  }
  listener_.close();
  (void)close(wakeup_);
  wakeup_ = -1;
}

void PipeLink::run() {
  const int port = accept_connection(listener_.fd(), stopping_);
  if (port < 0) {
    return;
  }
  port_ = port;
  if (!stopping_) {
    const std::string reason = serve(port);
    events_.add(Event("link-end").with("link", "pipe").with("reason", reason));
  }
  // The machine sees its link end; stop() closes the descriptor.
  (void)shutdown(port, SHUT_RDWR);
}

std::string PipeLink::serve(int port) {
  PipeLinkSession session(host_, [port](const FrameHeader& header, std::span<const char> payload) {
    return tools::transfer_out(port, &header, sizeof(header)) &&
           tools::transfer_out(port, payload.data(), payload.size());
  });
  std::array<char, pipe_link::kMaxWrite> payload;
  while (!stopping_) {
    std::array<pollfd, 2> fds{pollfd{port, POLLIN, 0}, pollfd{wakeup_, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
      return std::string("poll: ") + std::strerror(errno);
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      (void)read(wakeup_, &count, sizeof(count));
      std::set<unsigned> ready;
      {
        const std::lock_guard lock(ready_mutex_);
        ready.swap(ready_);
      }
      if (!std::all_of(ready.begin(), ready.end(), [&session](unsigned id) { return session.serve_readable(id); })) {
        return "the machine does not take its answers";
      }
    }
    if (fds[0].revents == 0) {
      continue;
    }
    FrameHeader header{};
    if (std::string wrong = read_link_frame(port, header, payload, PipeLinkSession::check_header); !wrong.empty()) {
      return wrong;
    }
    if (std::string wrong = session.take(header, std::span<const char>(payload.data(), header.length));
        !wrong.empty()) {
      return wrong;
    }
  }
  return "the host stopped";
}

}  // namespace emuhost
