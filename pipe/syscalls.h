// The system calls made by the guest code, gathered in one place.
//
// The deliverables link syscalls.cpp, whose functions are thin calls into
// the C library. The unit tests link a scripted replacement instead, so that
// interruptions, short transfers and open errors can be produced on demand.
// Nothing here retries (that is retry.h's work, at the caller), and only
// sys_poll_readable reduces a result, poll's, to the one question asked.
#pragma once

#include <sys/types.h>

int sys_open(const char* path, int flags);
ssize_t sys_read(int fd, void* buf, size_t count);
ssize_t sys_write(int fd, const void* buf, size_t count);
int sys_close(int fd);
int sys_ioctl(int fd, unsigned long request, void* arg);
int sys_usleep(useconds_t usec);
// Waits up to `timeout_ms` for `fd` to become readable (or to end): 1 when
// it has, 0 when the time ran out, -1 with errno on failure.
int sys_poll_readable(int fd, int timeout_ms);
