/*
 * Free functions over local stream sockets, from making the connection to moving exact numbers of
 * bytes across it. Each descriptor handed out belongs to the caller, and closing a listener leaves
 * its path in place, so the path must be removed before it can be bound again. read_exactly and
 * send_all loop until the whole size has crossed, and they wait as long as the descriptor blocks.
 */
#include "unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emuhost {
namespace {

bool address_of(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since the copy below takes the terminating zero along.
  if (path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int listen_unix(const std::string& path, std::string& error) {
  sockaddr_un address{};
  if (!address_of(path, address)) {
    error = "socket path too long: " + path;
    return -1;
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    error = "cannot create a socket for " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0) {
    // The text is made first, while errno still holds the failure.
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    (void)close(listener);
    return -1;
  }
  return listener;
}

int connect_unix(const std::string& path) {
  sockaddr_un address{};
  if (!address_of(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Kept across close(), which may set errno itself.
    const int err = errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int accept_connection(int listener, const std::atomic<bool>& stopping) {
  while (!stopping) {
    if (!wait_readable(listener, 100)) {
      continue;
    }
    // A failed accept goes back to the loop test, so a client that left early does not end the
    // wait.
    if (const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
      return fd;
    }
  }
  return -1;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool read_exactly(int fd, void* buf, std::size_t size) {
  char* bytes = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < size) {
    // A stream may deliver less than asked: for 8 bytes arriving as 3 and 5, the second read asks
    // for 5 at offset 3. A size of 0 succeeds without reading.
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool send_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // What was sent before a failure is not reported, so the caller cannot resume the transfer.
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace emuhost
