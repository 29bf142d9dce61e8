/*
 * Forwards each call straight to the C library, leaving errno as the library set it.
 */
#include "pipe/syscalls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

int sys_open(const char* path, int flags) { return open(path, flags); }

ssize_t sys_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }

ssize_t sys_write(int fd, const void* buf, size_t count) { return write(fd, buf, count); }

int sys_close(int fd) { return close(fd); }

int sys_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

int sys_usleep(useconds_t usec) { return usleep(usec); }

int sys_poll_readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  const int result = poll(&entry, 1, timeout_ms);
  // poll also counts a hang-up or an error, though only POLLIN was requested, so 1 can mean the
  // next read returns end of input or fails.
  return result > 0 ? 1 : result;
}
