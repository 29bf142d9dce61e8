// What the hostile programs (orvane-hostile-crowd, -flood) do with their
// own processes: drop to another user, and run a part of themselves in a
// child. Each failure is said under the program's tag ("crowd", "flood").
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostile {

// Becomes `user`, groups and all, or ends the process.
inline void become(const char* tag, uid_t user) {
  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
    (void)std::printf("%s: cannot become user %u: %s\n", tag, static_cast<unsigned>(user), std::strerror(errno));
    _exit(1);
  }
}

// Runs `body` in a child, which ends with it; the child's pid.
template <typename Body>
pid_t spawn(const char* tag, Body body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  if (child < 0) {
    (void)std::printf("%s: cannot fork: %s\n", tag, std::strerror(errno));
  }
  return child;
}

}  // namespace hostile
