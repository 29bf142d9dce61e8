#include "host/sandbox/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sandbox {

std::string check_directory_is_private(int dir, const std::string& shown, const char* what) {
  struct stat st {};
  if (fstat(dir, &st) != 0) {
    return std::string("cannot look at the ") + what + " " + shown + ": " + std::strerror(errno);
  }
  if (st.st_uid != geteuid()) {
    return std::string("the ") + what + " " + shown + " belongs to user " + std::to_string(st.st_uid) +
           ", not to this run's user " + std::to_string(geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    (void)std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("the ") + what + " " + shown + " may be written by users other than its owner (mode " + mode +
           ")";
  }
  return {};
}

std::string take_directory_lock(int dir, const std::string& shown, const char* name, const std::string& in_use,
                                int& lock_fd) {
  const std::string path = shown + "/" + name;
  lock_fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    return "cannot create the lock " + path + ": " + std::strerror(errno);
  }
  struct stat st {};
  if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return path + " is not a regular file";
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? in_use : "cannot lock " + path + ": " + std::strerror(errno);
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
