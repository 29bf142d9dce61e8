// For the stand-in platform's programs: the platform's init starts services
// with descriptors 0, 1 and 2 open, and a program started without one would
// otherwise have its next open land there, and its own diagnostics, or a
// library's, written into whatever that open was for.
#pragma once

#include <fcntl.h>

#include <cerrno>

// Opens /dev/null onto any of 0, 1 and 2 that is closed.
inline void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor: this one.
      (void)open("/dev/null", O_RDWR);
    }
  }
}
