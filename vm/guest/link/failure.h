// How the guest link ends on a failure: with what failed and why, on
// standard error, and status 1.
#pragma once

#include <string>

namespace guest_link {

// Ends the program with what failed and errno's text, or `why`.
[[noreturn]] void fail(const char* what);
[[noreturn]] void fail_with(const char* what, const std::string& why);

}  // namespace guest_link
