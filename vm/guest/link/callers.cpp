#include "vm/guest/link/callers.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace guest_link::device {

namespace {

// Whether thread `thread` is one of process `process`'s now: a signal 0
// sends nothing, and the link runs as root, so only ESRCH refuses it.
bool thread_of(pid_t process, pid_t thread) {
  return syscall(SYS_tgkill, static_cast<long>(process), static_cast<long>(thread), 0L) == 0;
}

// The process from the thread's status file: a read for threads that are
// not their process's first and are not in the cache.
pid_t status_tgid(pid_t thread) {
  std::array<char, 40> path{};
  (void)std::snprintf(path.data(), path.size(), "/proc/%d/status", static_cast<int>(thread));
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return thread;
  }
  std::array<char, 1024> status{};
  const ssize_t n = read(fd, status.data(), status.size() - 1);
  (void)close(fd);
  const char* line = n > 0 ? std::strstr(status.data(), "\nTgid:") : nullptr;
  const long tgid = line != nullptr ? std::strtol(line + 6, nullptr, 10) : 0;
  return tgid > 0 ? static_cast<pid_t>(tgid) : thread;
}

// Threads seen lately and their processes. A thread's number is reused only
// once it has gone, so each entry is checked before it is believed.
struct Seen {
  pid_t thread = 0;
  pid_t process = 0;
};
std::array<Seen, 64> s_seen{};

}  // namespace

uid_t user_of(fuse_req_t req, Caller opener) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return ctx->pid != 0 ? ctx->uid : opener.user;
}

Caller caller_of(fuse_req_t req, Caller opener) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return ctx->pid != 0 ? Caller{process_of(ctx->pid), ctx->uid} : opener;
}

bool callerless(fuse_req_t req) { return fuse_req_ctx(req)->pid == 0; }

pid_t process_of(pid_t thread) {
  // Most callers are a process's first thread, whose number is the process's.
  if (thread_of(thread, thread)) {
    return thread;
  }
  Seen& seen = s_seen[static_cast<std::size_t>(thread) % s_seen.size()];
  if (seen.thread == thread && thread_of(seen.process, thread)) {
    return seen.process;
  }
  const pid_t process = status_tgid(thread);
  seen = Seen{thread, process};
  return process;
}

}  // namespace guest_link::device
