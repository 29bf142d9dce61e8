// Stand-in for the platform's property reads: one file per property in the
// property store directory, a regular file holding the value without a
// terminator.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pipe/platform.h"
#include "pipe/retry.h"
#include "platform/libcutils/property_limits.h"
#include "platform/libcutils/property_names.h"
#include "platform/stand_in_paths.h"

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  const int saved_errno = errno;
  const char* fallback = default_value != nullptr ? default_value : "";
  int length = -1;
  char path[256];
  if (property_name_valid(key) &&
      std::snprintf(path, sizeof(path), "%s/%s", stand_in_dir(kPropertyDirVar, kPropertyDirDefault), key) <
          static_cast<int>(sizeof(path))) {
    // A regular file only, opened without waiting: a FIFO, a device or a
    // link in the store is taken as no value.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      (void)close(fd);
    } else if (fd >= 0) {
      const ssize_t got = retry_on_eintr([&] { return read(fd, value, kPropertyValueLimit - 1); });
      (void)close(fd);
      length = got >= 0 ? static_cast<int>(got) : -1;
    }
  }
  if (length < 0) {
    length = static_cast<int>(strnlen(fallback, kPropertyValueLimit - 1));
    std::memcpy(value, fallback, static_cast<size_t>(length));
  }
  value[length] = '\0';
  errno = saved_errno;
  return length;
}
