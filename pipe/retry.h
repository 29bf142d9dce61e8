// The one retry the guest code makes: a system call that a signal
// interrupted (EINTR) is repeated at once, without limit.
#pragma once

#include <cerrno>

// Calls `call` until it gives a non-negative result or fails with an errno
// other than EINTR; returns that last result. For calls that report failure
// as -1 with errno. Not for close(): one that fails with EINTR has closed.
template <typename Call>
auto retry_on_eintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) {
    result = call();
  }
  return result;
}
