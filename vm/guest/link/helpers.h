// The guest link's small helpers: ending the program on a failure, with
// what failed and why, and the clock its loop reads.
#pragma once

#include <string>

namespace guest_link {

// Ends the program with what failed and errno's text, or `why`.
[[noreturn]] void fail(const char* what);
[[noreturn]] void fail_with(const char* what, const std::string& why);
// The monotonic clock, in ms.
long now_ms();

}  // namespace guest_link
