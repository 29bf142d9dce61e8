// What a run's directories share: they belong to the run's user alone, a
// lock that a live run holds for as long as it lives, and the sockets a run
// that is over left there.
#pragma once

#include <string>

namespace sandbox {

// Refuses the directory `dir` (shown as `shown`, called `what` in the error)
// when another user owns it or anyone but its owner may write to it: whoever
// can write there can put sockets and files of their own in the run's
// place. Returns an error text naming the directory and what is wrong, or
// an empty one.
std::string check_directory_is_private(int dir, const std::string& shown, const char* what);

// Opens (creating it) the lock file `name` in the directory `dir` (shown as
// `shown`) without following a link, and takes it; the descriptor goes to
// `lock_fd`, to hold for the run. Returns an error text, `in_use` when
// another live run holds it, or an empty one.
std::string take_directory_lock(int dir, const std::string& shown, const char* name, const std::string& in_use,
                                int& lock_fd);

// Removes the socket `name` in `dir`, which a run that is over left (the
// lock shows it is); anything else there is refused, nothing there is fine.
std::string remove_stale_socket(int dir, const std::string& shown, const std::string& name);

}  // namespace sandbox
