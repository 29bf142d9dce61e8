// What the hostile local programs (orvane-hostile-local, -crowd) do to the
// guest's qemud socket: connect, and ask for hw-control without reading.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace hostile {

// A connection to the socket at `path`; -1 when it cannot be made.
inline int connect_qemud(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) {
      (void)close(fd);
    }
    return -1;
  }
  return fd;
}

// Asks for hw-control, whose answer it never takes; whether the connection
// was closed at once instead: readable within 2 s with nothing to read, or
// reset.
inline bool closed_at_once(int fd) {
  constexpr char kService[] = "hw-control";
  (void)send(fd, kService, sizeof(kService) - 1, MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  return poll(&p, 1, 2000) != 1 || recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace hostile
