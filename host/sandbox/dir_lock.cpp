#include "host/sandbox/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace sandbox {
namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The user id the kernel shows for a user that the run's user namespace
// does not map (root's, to a run without root); -1 outside one.
uid_t unmapped_uid() {
  if (geteuid() == 0 && getuid() == 0) {
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    // The initial namespace maps every id to itself.
    if (map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295UL) {
      return static_cast<uid_t>(-1);
    }
  }
  std::ifstream overflow("/proc/sys/kernel/overflowuid");
  long uid = -1;
  if (!(overflow >> uid)) {
    return static_cast<uid_t>(-1);
  }
  return static_cast<uid_t>(uid);
}

// Every directory above `path`, from the root down, as OpenSSH's StrictModes
// looks at a user's files: one that another user may write without the
// sticky bit, or that belongs to a user other than root and the run's own,
// could have the run's directory renamed away and another put in its place
// after the run took it. Empty, or the refusal, naming the directory.
std::string check_parents(const std::string& path, const std::string& what) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    return "cannot resolve " + what + " " + path + ": " + std::strerror(errno);
  }
  const uid_t unmapped = unmapped_uid();
  std::string dir = resolved;
  std::string why;
  while (dir != "/" && why.empty()) {
    dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
      why = std::string("cannot be looked at: ") + std::strerror(errno);
    } else if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != unmapped) {
      why = "belongs to user " + std::to_string(st.st_uid) + ", neither root nor this run's user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      why = "may be written by other users and has no sticky bit (mode " + mode_text(st.st_mode) +
            "): they could put another directory in its place";
    }
  }
  return why.empty() ? why : dir + ", above " + what + " " + path + ", " + why;
}

}  // namespace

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
    return shown + " may be written by users other than its owner (mode " + mode_text(st.st_mode) + ")";
  }
  if (std::string error = check_parents(path, what); !error.empty()) {
    return error;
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
