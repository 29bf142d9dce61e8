// What a run's directories share: they belong to the run's user alone, a
// lock that a live run holds for as long as it lives, and the sockets a run
// that is over left there.
#pragma once

#include <string>

namespace sandbox {

// A directory held for one run: its descriptor, and the lock file in it,
// locked while the run's own process lives; both are closed with it.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  ~HeldDirectory();
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  // Opens the directory `path` (called `what` in errors) and takes the lock
  // file `lock_name` in it, made without following a link. Refused:
  // - a directory of another user, or one that others may write to, since
  //   they could put sockets and files of their own in the run's place;
  // - a directory on the way, walked as the kernel walks it, of a user other
  //   than root and the run's, or writable by others without the sticky bit,
  //   since they could rename it away and put their own at its path;
  // - a symbolic link on the way of another user, who could point it elsewhere.
  // So whoever later reaches the path as given reaches this directory.
  // Returns an error text that names what failed and why, or an empty one.
  std::string take(const std::string& path, const char* what, const char* lock_name);
  int fd() const { return dir_fd_; }

 private:
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

// Removes the socket `name` in `dir` (shown as `shown`), which a run that is
// over left (the lock shows it is); anything else there is refused, nothing
// there is fine.
std::string remove_stale_socket(int dir, const std::string& shown, const std::string& name);

}  // namespace sandbox
