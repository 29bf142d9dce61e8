#include "host/sandbox/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sandbox {

HeldDirectory::~HeldDirectory() {
  for (const int held : {lock_fd_, dir_fd_}) {
    if (held >= 0) {
      (void)close(held);
    }
  }
}

std::string HeldDirectory::take(const std::string& path, const char* what, const char* lock_name) {
  const std::string shown = std::string(what) + " " + path;
  dir_fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    return "cannot open " + shown + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (fstat(dir_fd_, &st) != 0) {
    return "cannot look at " + shown + ": " + std::strerror(errno);
  }
  if (st.st_uid != geteuid()) {
    return shown + " belongs to user " + std::to_string(st.st_uid) + ", not to this run's user " +
           std::to_string(geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return shown + " may be written by users other than its owner (mode " + mode + ")";
  }
  const std::string lock = path + "/" + lock_name;
  lock_fd_ = openat(dir_fd_, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    return "cannot create the lock " + lock + ": " + std::strerror(errno);
  }
  if (fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return lock + " is not a regular file";
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? shown + " is in use by a live run"
                                : "cannot lock " + lock + ": " + std::strerror(errno);
  }
  return {};
}

std::string remove_stale_socket(int dir, const std::string& shown, const std::string& name) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "" : "cannot look at " + shown + "/" + name + ": " + std::strerror(errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return shown + "/" + name + " exists and is not a socket";
  }
  if (unlinkat(dir, name.c_str(), 0) != 0) {
    return "cannot remove the old socket " + shown + "/" + name + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace sandbox
