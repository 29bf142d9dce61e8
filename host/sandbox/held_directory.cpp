#include "host/sandbox/held_directory.h"

#include <fcntl.h>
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

// Why a directory the walk looks a name up in could be changed under the
// run by another user, or empty: one that another user may write without
// the sticky bit, or that belongs to a user other than root and the run's
// own, could have the next component renamed away and another put in its
// place after the run took it (as OpenSSH's StrictModes looks at a user's
// files).
std::string unsafe_directory(const struct stat& st, uid_t unmapped) {
  if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != unmapped) {
    return "belongs to user " + std::to_string(st.st_uid) + ", neither root nor this run's user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "may be written by other users and has no sticky bit (mode " + mode_text(st.st_mode) +
           "): they could put another directory in its place";
  }
  return {};
}

// Walks `path` component by component as the kernel does, from the root
// (a relative path from the working directory), so that what is checked is
// what a later lookup of the same path reaches: every directory a name is
// looked up in must be safe (unsafe_directory), and every symbolic link on
// the way must be root's or the run's user's, in such a directory; another
// user's link could be pointed elsewhere after the run took the directory.
// Gives the directory reached, resolved, in `reached`; empty, or the refusal
// naming what was refused.
std::string check_walk(const std::string& path, const std::string& what, std::string& reached) {
  constexpr int kMaxLinks = 40;  // as the kernel follows at most
  std::string rest = path;
  if (rest.empty() || rest[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
      return "cannot resolve " + what + " " + path + ": " + std::strerror(errno);
    }
    rest = std::string(cwd) + "/" + rest;
  }
  const uid_t unmapped = unmapped_uid();
  const auto above = [&](const std::string& dir, const std::string& why) {
    return dir + ", above " + what + " " + path + ", " + why;
  };
  const auto unresolved = [&](const std::string& at_path, const char* why) {
    std::string text = "cannot resolve " + what;
    text += " " + path;
    text += ": " + at_path;
    text += ": ";
    text += why;
    return text;
  };
  std::string at = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      at.resize(std::max<std::size_t>(at.rfind('/'), 1));
      continue;
    }
    struct stat st {};
    if (stat(at.c_str(), &st) != 0) {
      return above(at, std::string("cannot be looked at: ") + std::strerror(errno));
    }
    if (std::string why = unsafe_directory(st, unmapped); !why.empty()) {
      return above(at, why);
    }
    std::string next = at == "/" ? "" : at;
    next += '/';
    next += name;
    if (lstat(next.c_str(), &st) != 0) {
      return unresolved(next, std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != unmapped) {
        return above(next, "is a symbolic link of user " + std::to_string(st.st_uid) +
                               ", neither root nor this run's user: they could point it elsewhere");
      }
      char target[PATH_MAX];
      const ssize_t n = readlink(next.c_str(), target, sizeof(target) - 1);
      if (n <= 0 || ++links > kMaxLinks) {
        return unresolved(next, n <= 0 ? std::strerror(errno) : "too many levels of symbolic links");
      }
      std::string followed(target, static_cast<std::size_t>(n));
      if (followed[0] == '/') {
        at = "/";
      }
      if (!rest.empty()) {
        followed += '/';
        followed += rest;
      }
      rest = std::move(followed);
      continue;
    }
    at = next;
  }
  reached = at;
  return {};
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
  std::string reached;
  if (std::string error = check_walk(path, what, reached); !error.empty()) {
    return error;
  }
  // What was walked is what was opened: the same directory, not one put at
  // the path in between.
  struct stat walked {};
  if (stat(reached.c_str(), &walked) != 0 || walked.st_dev != st.st_dev || walked.st_ino != st.st_ino) {
    return shown + " changed while it was looked at";
  }
  const std::string lock = path + "/" + lock_name;
  lock_fd_ = openat(dir_fd_, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (lock_fd_ < 0) {
    return "cannot create the lock " + lock + ": " + std::strerror(errno);
  }
  if (fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return lock + " is not a regular file";
  }
  // A record lock is its process's alone: the run's children, forked before
  // they exec, do not hold it past the run's own end, as a shared flock would.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(lock_fd_, F_SETLK, &whole) != 0) {
    return errno == EACCES || errno == EAGAIN ? shown + " is in use by a live run"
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
