/*
 * Opens, accepts and connects stream sockets named by a file system path. A Listener holds a path
 * only once bind() has succeeded, so close() never unlinks a file that was in the way. The
 * listening calls report failure as text, connect_unix as -1 with errno set.
 */
#include "host/simulator/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emuhost {
namespace {

bool address_of(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The terminator needs a byte too: with Linux's 108-byte sun_path, 107 characters fit and 108
  // are refused.
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string Listener::listen_owner_only(const std::string& path, int backlog) {
  if (std::string error = listen(path, backlog); !error.empty()) {
    return error;
  }
  if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
    return "cannot restrict " + path + " to its owner: " + std::strerror(errno);
  }
  return {};
}

std::string Listener::listen(const std::string& path, int backlog) {
  sockaddr_un address{};
  if (!address_of(path, address)) {
    return "socket path too long: " + path;
  }
  const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_fd < 0) {
    return "cannot create a socket for " + path + ": " + std::strerror(errno);
  }
  if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The text is built before the descriptor is closed, since close can overwrite errno.
    std::string error = "cannot listen on " + path + ": " + std::strerror(errno);
    (void)::close(socket_fd);
    return error;
  }
  // Bound: the path is this listener's from here on, to remove with it.
  fd_ = socket_fd;
  path_ = path;
  if (::listen(socket_fd, backlog) != 0) {
    std::string error = "cannot listen on " + path + ": " + std::strerror(errno);
    close();
    return error;
  }
  return {};
}

// The descriptor stays open and the path in place; close() is still needed to give both up.
void Listener::shut_down() const {
  if (fd_ >= 0) {
    (void)shutdown(fd_, SHUT_RDWR);
  }
}

void Listener::close() {
  if (fd_ < 0) {
    return;
  }
  (void)::close(fd_);
  // Makes a second close() return early, before it could unlink a path that someone else has bound
  // since.
  fd_ = -1;
  (void)unlink(path_.c_str());
}

int connect_unix(const std::string& path, int wait_ms) {
  sockaddr_un address{};
  if (!address_of(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // A local socket's connect completes at once or waits for room in the
  // backlog, for as long as the send timeout says; it is set back to none
  // for what the caller sends later.
  const timeval none{};
  // 1500 ms becomes 1 s and 500000 us. With wait_ms at zero or below no timeout is set, and
  // connect may block for as long as the backlog is full.
  const timeval bound{wait_ms / 1000, static_cast<suseconds_t>(wait_ms % 1000) * 1000};
  const bool bounded = wait_ms > 0;
  if ((bounded && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound)) != 0) ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      (bounded && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none)) != 0)) {
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool accept_failed_for_the_host(int error) {
  return error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED;
}

// Waits in slices of 100 ms, so `stopping` is noticed without a wakeup; -1 means only that.
// `failed` may be empty, and hears of each failed try.
int accept_connection(int listener, const std::atomic<bool>& stopping, const std::function<void(int error)>& failed) {
  bool back_off = false;
  while (!stopping) {
    if (back_off) {
      back_off = false;
      (void)poll(nullptr, 0, 100);
      continue;
    }
    if (!readable_within(listener, 100)) {
      continue;
    }
    if (const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
      return fd;
    }
    if (accept_failed_for_the_host(errno)) {
      if (failed) {
        failed(errno);
      }
      back_off = true;
    }
  }
  return -1;
}

Peer peer_of(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  // The kernel gives pid 0 for a peer outside this pid namespace, which counts as unknown here.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) {
    return {};
  }
  return {cred.pid, cred.uid};
}

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error counts as readable, so the caller's next call meets it; an interrupted poll
  // looks like a timeout.
  return poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace emuhost
