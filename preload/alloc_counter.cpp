// Preloaded into a traced program: counts heap allocations, and writes the
// running count to standard error at every usleep, so each pass of a daemon
// that sleeps between passes shows what it allocated, and once more at exit.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> s_allocations{0};

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void report(const char* when) {
  char line[64];
  const int length = std::snprintf(line, sizeof(line), "heap allocations %s: %lu\n", when, s_allocations.load());
  (void)write(STDERR_FILENO, line, static_cast<size_t>(length));
}

__attribute__((destructor)) void report_at_exit() { report("at exit"); }

}  // namespace

extern "C" {

void* malloc(size_t size) {
  static auto real = next<void* (*)(size_t)>("malloc");
  ++s_allocations;
  return real(size);
}

// The C library names the parameters with reserved identifiers.
void* calloc(size_t count, size_t size) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
  static auto real = next<void* (*)(size_t, size_t)>("calloc");
  if (real == nullptr) {
    // dlsym may itself call calloc before the real one is known.
    static char early[256];
    return count * size <= sizeof(early) ? early : nullptr;
  }
  ++s_allocations;
  return real(count, size);
}

void* realloc(void* pointer, size_t size) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
  static auto real = next<void* (*)(void*, size_t)>("realloc");
  ++s_allocations;
  return real(pointer, size);
}

int usleep(useconds_t usec) {  // NOLINT(readability-inconsistent-declaration-parameter-name)
  static auto real = next<int (*)(useconds_t)>("usleep");
  report("so far");
  return real(usec);
}
}
