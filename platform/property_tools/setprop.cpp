// setprop NAME VALUE: sets a property in the stand-in platform's store.
// The value is written to a temporary file that is then renamed over the
// property's file, so a reader sees the old value or the new one, never a mix.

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
#include "platform/standard_descriptors.h"
#include "tools/full_transfer.h"

namespace {

// The stream also picks the exit status: help asked for on stdout gives 0, the same text on stderr
// gives 2.
int usage(FILE* out) {
  (void)std::fprintf(out,
                     "usage: setprop NAME VALUE\n"
                     "Sets property NAME to VALUE (at most %d bytes) in the property store\n"
                     "(%s, or $%s).\n",
                     kPropertyValueLimit - 1, kPropertyDirDefault, kPropertyDirVar);
  return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to precede mkostemp: with descriptor 2 closed, the temporary file could land there and
  // take in the error messages.
  ensure_standard_descriptors();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    return usage(stdout);
  }
  if (argc != 3) {
    return usage(stderr);
  }
  const char* name = argv[1];
  const char* value = argv[2];
  if (!property_name_valid(name)) {
    (void)std::fprintf(stderr, "setprop: invalid property name '%s'\n", name);
    return 2;
  }
  const size_t length = std::strlen(value);
  // With the limit at 92, a value of 91 bytes passes and one of 92 is refused; property_get reads
  // at most 91, so a longer one would come back cut.
  if (length >= static_cast<size_t>(kPropertyValueLimit)) {
    (void)std::fprintf(stderr, "setprop: value longer than %d bytes\n", kPropertyValueLimit - 1);
    return 2;
  }
  const char* dir = stand_in_dir(kPropertyDirVar, kPropertyDirDefault);
  char path[512];
  char temp[512];
  // The temporary file shares the property's directory, so the rename stays within one file
  // system. Its leading dot is one property_name_valid rejects, so it can't be read or set as a
  // property.
  if (std::snprintf(path, sizeof(path), "%s/%s", dir, name) >= static_cast<int>(sizeof(path)) ||
      std::snprintf(temp, sizeof(temp), "%s/.%s.XXXXXX", dir, name) >= static_cast<int>(sizeof(temp))) {
    (void)std::fprintf(stderr, "setprop: property store path too long\n");
    return 1;
  }
  const int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) {
    (void)std::fprintf(stderr, "setprop: cannot create a file in %s: %s\n", dir, std::strerror(errno));
    return 1;
  }
  // mkostemp creates the file with mode 0600, so fchmod opens it to other users' reads; fsync puts
  // the value on disk before the rename exposes it.
  const bool written = tools::write_whole(fd, value, length) == length && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  // The rename runs only after a full write and a good close, so an earlier failure leaves the old
  // value in place.
  if (!written || !closed || rename(temp, path) != 0) {
    (void)std::fprintf(stderr, "setprop: cannot write %s: %s\n", path, std::strerror(errno));
    (void)unlink(temp);
    return 1;
  }
  return 0;
}
