// idle: the memory floor for a daemon on this C library. Does nothing but
// wait to be ended; started the same way as seedwell, its resident memory
// is what any process costs before it does any work.

#include <unistd.h>

int main() {
  for (;;) {
    (void)pause();
  }
}
