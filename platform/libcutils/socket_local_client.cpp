// Stand-in for the platform's local socket client: the reserved namespace
// maps to the platform's socket directory.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pipe/platform.h"
#include "platform/stand_in_paths.h"

extern "C" int socket_local_client(const char* name, int namespace_id, int type) {
  // A slash would let the name reach outside the socket directory, so it is refused along with an
  // empty name.
  if (namespace_id != ORVANE_SOCKET_NAMESPACE_RESERVED || name == nullptr || name[0] == '\0' ||
      std::strchr(name, '/') != nullptr) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int length = std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s",
                                   stand_in_dir(kSocketDirVar, kSocketDirDefault), name);
  // snprintf returns the length it wanted to write, so a result equal to the size of sun_path
  // already means the terminating zero did not fit and the path was cut.
  if (length < 0 || length >= static_cast<int>(sizeof(address.sun_path))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
    // close may change errno, and the caller should see why connect failed.
    const int saved_errno = errno;
    (void)close(fd);
    errno = saved_errno;
    return -1;
  }
  return fd;
}
