// getprop NAME [DEFAULT]: prints a property of the stand-in platform's store.

#include <cstdio>
#include <cstring>

#include "pipe/platform.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--help") == 0) {
    (void)std::fprintf(argc < 2 || argc > 3 ? stderr : stdout,
                       "usage: getprop NAME [DEFAULT]\nPrints the value of property NAME, or DEFAULT.\n");
    return argc < 2 || argc > 3 ? 2 : 0;
  }
  char value[PROPERTY_VALUE_MAX];
  (void)property_get(argv[1], value, argc == 3 ? argv[2] : "");
  (void)std::printf("%s\n", value);
  return 0;
}
