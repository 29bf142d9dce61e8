/*
 * Both ways of failing end in one message and _exit, which runs no atexit handlers or static
 * destructors.
 */
#include "vm/guest/link/failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace guest_link {

void fail(const char* what) { fail_with(what, std::strerror(errno)); }

void fail_with(const char* what, const std::string& why) {
  (void)std::fprintf(stderr, "orvane-guest-link: %s: %s\n", what, why.c_str());
  _exit(1);
}

}  // namespace guest_link
