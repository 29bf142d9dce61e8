#include "qemud_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "machine_link_protocol.h"
#include "unix_socket.h"

namespace emuhost {
namespace {

using machine_link::FrameHeader;

bool send_frame(int port, machine_link::FrameKind kind, std::uint8_t connection, const char* data,
                std::uint16_t length) {
  const FrameHeader header{kind, connection, length};
  return send_all(port, &header, sizeof(header)) && send_all(port, data, length);
}

// A close frame's one byte says that the relay reset the connection, so the
// guest's client sees a reset too.
constexpr char kReset = 'r';

}  // namespace

QemudLink::QemudLink(std::string relay_path) : relay_path_(std::move(relay_path)) {}

QemudLink::~QemudLink() { stop(); }

std::string QemudLink::start(const std::string& socket_path) {
  std::string error;
  listener_ = listen_unix(socket_path, error);
  if (listener_ < 0) {
    return error;
  }
  socket_path_ = socket_path;
  thread_ = std::thread([this] { run(); });
  return {};
}

void QemudLink::stop() {
  if (listener_ < 0) {
    return;
  }
  stopping_ = true;
  if (const int port = port_; port >= 0) {
    // Ends a read held up inside a frame the machine never finished.
    (void)shutdown(port, SHUT_RDWR);
  }
  thread_.join();
  // Closed only here, so that the shutdown above cannot meet a descriptor
  // number that run() had closed and something else reused.
  if (const int port = port_.exchange(-1); port >= 0) {
    (void)close(port);
  }
  (void)close(listener_);
  listener_ = -1;
  (void)unlink(socket_path_.c_str());
}

void QemudLink::run() {
  const int port = accept_connection(listener_, stopping_);
  if (port < 0) {
    return;
  }
  port_ = port;
  int relay = -1;
  std::uint8_t connection = 0;
  const auto end_relay = [&relay] {
    if (relay >= 0) {
      (void)close(relay);
      relay = -1;
    }
  };
  std::array<char, machine_link::kMaxPayload> buf{};
  while (!stopping_) {
    std::array<pollfd, 2> fds{pollfd{port, POLLIN, 0}, pollfd{relay, POLLIN, 0}};
    const int ready = poll(fds.data(), relay >= 0 ? 2 : 1, 100);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready <= 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      FrameHeader header{};
      if (!read_exactly(port, &header, sizeof(header)) || header.length > buf.size() ||
          !read_exactly(port, buf.data(), header.length)) {
        break;  // the machine is gone, or its stream out of frame
      }
      if (header.kind == machine_link::kOpen) {
        end_relay();
        connection = header.connection;
        relay = connect_unix(relay_path_);
        if (relay < 0) {
          (void)send_frame(port, machine_link::kClose, connection, nullptr, 0);
        }
      } else if (header.connection == connection && relay >= 0) {
        if (header.kind == machine_link::kData) {
          (void)send_all(relay, buf.data(), header.length);
        } else if (header.kind == machine_link::kClose) {
          end_relay();
        }
      }
      continue;
    }
    if (relay >= 0 && fds[1].revents != 0) {
      const ssize_t n = recv(relay, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n > 0) {
        (void)send_frame(port, machine_link::kData, connection, buf.data(), static_cast<std::uint16_t>(n));
      } else {
        const bool reset = n < 0 && errno == ECONNRESET;
        end_relay();
        (void)send_frame(port, machine_link::kClose, connection, &kReset, reset ? 1 : 0);
      }
    }
  }
  end_relay();
  // The machine sees its link end; stop() closes the descriptor.
  (void)shutdown(port, SHUT_RDWR);
}

}  // namespace emuhost
