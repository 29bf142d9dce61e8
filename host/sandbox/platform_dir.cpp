#include "host/sandbox/platform_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/sandbox/held_directory.h"

namespace sandbox {
namespace {

std::string cause(int err) { return std::strerror(err); }

// A directory `name` in `dir`, made when missing; a link or anything else
// there is refused.
std::string ensure_directory(int dir, const std::string& shown, const char* name) {
  if (mkdirat(dir, name, 0755) != 0 && errno != EEXIST) {
    return "cannot create " + shown + "/" + name + ": " + cause(errno);
  }
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return "cannot read " + shown + "/" + name + ": " + cause(errno);
  }
  return S_ISDIR(st.st_mode) ? "" : shown + "/" + name + " is not a directory";
}

}  // namespace

std::string PlatformDir::prepare(const std::string& path) {
  path_ = path;
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot create the platform directory " + path + ": " + cause(errno);
  }
  if (std::string error = held_.take(path, "the platform directory", ".lock"); !error.empty()) {
    return error;
  }
  const int dir = held_.fd();
  for (const char* name : {"property", "socket"}) {
    if (std::string error = ensure_directory(dir, path, name); !error.empty()) {
      return error;
    }
  }
  struct stat st {};
  if (fstatat(dir, "log", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return path + "/log is not a regular file";
  }
  // A socket left by an earlier run, which the lock shows is over, is
  // removed; anything else in its place is refused.
  if (std::string error = remove_stale_socket(dir, path, "socket/qemud"); !error.empty()) {
    return error;
  }
  return {};
}

int PlatformDir::open_events(const std::string& events, std::string& error) const {
  const std::string shown = events.empty() ? path_ + "/events" : events;
  // Non-blocking, so that a FIFO is refused rather than waited on.
  // A link is followed only where the user named the file.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  const int fd =
      events.empty() ? openat(held_.fd(), "events", kFlags | O_NOFOLLOW, 0644) : open(events.c_str(), kFlags, 0644);
  if (fd < 0) {
    error = "cannot open the event record " + shown + ": " +
            (errno == ELOOP ? std::string("it is a symbolic link") : cause(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "the event record " + shown + " is not a regular file";
    (void)close(fd);
    return -1;
  }
  // Appends block as files do.
  (void)fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
  return fd;
}

}  // namespace sandbox
