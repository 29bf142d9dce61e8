/*
 * Claims a directory for one run by locking a file in it, then removes the sockets left there.
 * take() returns an empty string on success, else an error text; the lock is held through lock_,
 * which the destructor closes.
 */
#include "host/link/link_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace emuhost {

LinkDir::~LinkDir() {
  if (lock_ >= 0) {
    (void)close(lock_);
  }
}

std::string LinkDir::take(const std::string& dir) {
  const std::string lock_path = dir + "/lock";
  // A symbolic link at this path fails the open, and close-on-exec keeps the lock from passing to
  // a program started later.
  lock_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (lock_ < 0) {
    return "cannot open " + lock_path + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (fstat(lock_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return lock_path + " is not a regular file";
  }
  if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? "the link directory " + dir + " is in use by a live run"
                                : "cannot lock " + lock_path + ": " + std::strerror(errno);
  }
  // With the lock held, a socket still here is a dead run's.
  for (const char* name : {"pipe", "qemud"}) {
    const std::string path = dir + "/" + name;
    // lstat does not follow a symbolic link, so one is refused below as not a socket.
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return "cannot look at " + path + ": " + std::strerror(errno);
      }
    } else if (!S_ISSOCK(st.st_mode)) {
      return path + " is there and is not a socket";
    } else if (unlink(path.c_str()) != 0) {
      return "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    }
  }
  return {};
}

}  // namespace emuhost
