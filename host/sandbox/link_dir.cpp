#include "host/sandbox/link_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/sandbox/dir_lock.h"

namespace sandbox {

LinkDir::~LinkDir() {
  for (const int fd : {lock_fd_, dir_fd_}) {
    if (fd >= 0) {
      (void)close(fd);
    }
  }
}

std::string LinkDir::take(const std::string& dir) {
  dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    return "cannot open the link directory " + dir + ": " + std::strerror(errno);
  }
  if (std::string error = check_directory_is_private(dir_fd_, dir, "link directory"); !error.empty()) {
    return error;
  }
  if (std::string error =
          take_directory_lock(dir_fd_, dir, "lock", "the link directory " + dir + " is in use by a live run", lock_fd_);
      !error.empty()) {
    return error;
  }
  // With the lock held, a socket still here is a dead run's.
  for (const char* name : {"pipe", "qemud"}) {
    if (std::string error = remove_stale_socket(dir_fd_, dir, name); !error.empty()) {
      return error;
    }
  }
  return {};
}

}  // namespace sandbox
