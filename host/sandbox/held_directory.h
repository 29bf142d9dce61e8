// What a run's directories share: they belong to the run's user alone, a
// lock that a live run holds for as long as it lives, and the sockets a run
// that is over left there.
#pragma once

#include <string>

namespace sandbox {

// A directory held for one run: its descriptor, and the lock file in it,
// locked while the run lives; both are closed with it.
class HeldDirectory {
 public:
  HeldDirectory() = default;
  ~HeldDirectory();
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  // Opens the directory `path` (called `what` in errors, "the link
  // directory" say), refuses it when another user owns it or anyone but its
  // owner may write to it (whoever can write there can put sockets and
  // files of their own in the run's place), or when a directory the path
  // passes through, walked as the kernel walks it, belongs to a user other
  // than root and the run's, or may be written by other users without the
  // sticky bit (they could rename a component away and put one of their own
  // at its path), or when a symbolic link on the way is another user's (they
  // could point it elsewhere); so whoever later reaches the path as given
  // (the machine, by its own options) reaches this directory. Takes the lock file
  // `lock_name` in it, made without following a link. Returns an error
  // text that names what failed and why, or an empty one.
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
