#include "host/sandbox/link_dir.h"

namespace sandbox {

std::string LinkDir::take(const std::string& dir) {
  if (std::string error = held_.take(dir, "the link directory", "lock"); !error.empty()) {
    return error;
  }
  // With the lock held, a socket still here is a dead run's.
  for (const char* name : {"pipe", "qemud", "control"}) {
    if (std::string error = remove_stale_socket(held_.fd(), dir, name); !error.empty()) {
      return error;
    }
  }
  return {};
}

}  // namespace sandbox
