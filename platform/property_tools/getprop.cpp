// getprop NAME [DEFAULT]: prints a property of the stand-in platform's store.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "pipe/platform.h"
#include "platform/libcutils/property_limits.h"
#include "platform/stand_in_paths.h"
#include "platform/standard_descriptors.h"

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
    (void)std::fprintf(argc < 2 || argc > 3 ? stderr : stdout,
                       "usage: getprop NAME [DEFAULT]\nPrints the value of property NAME, or DEFAULT.\n");
    return argc < 2 || argc > 3 ? 2 : 0;
  }
  // property_get takes anything but a regular file as unset; say so here.
  char path[512];
  struct stat st {};
  if (std::snprintf(path, sizeof(path), "%s/%s", stand_in_dir(kPropertyDirVar, kPropertyDirDefault), argv[1]) <
          static_cast<int>(sizeof(path)) &&
      lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    (void)std::fprintf(stderr, "getprop: %s is not a regular file; the property counts as unset\n", path);
  }
  char value[kPropertyValueLimit];
  (void)property_get(argv[1], value, argc == 3 ? argv[2] : "");
  (void)std::printf("%s\n", value);
  return 0;
}
