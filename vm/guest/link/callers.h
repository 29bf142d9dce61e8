// Who is charged for a request of the kernel's: the user the kernel names
// as its caller, and for its turn at the port, the caller's process.
#pragma once

#include <cuse_lowlevel.h>
#include <sys/types.h>

#include "vm/guest/link/pipe_link_client.h"

namespace guest_link::device {

// The user charged for `req`: its caller's. A request the kernel makes
// itself names no process (pid 0, uid 0), and is charged to `opener`, the
// channel's, as a release always is.
uid_t user_of(fuse_req_t req, Caller opener);
// The user and process charged for `req`, as user_of() says.
Caller caller_of(fuse_req_t req, Caller opener);
// Whether the kernel made `req` itself, for no caller that waits on it.
bool callerless(fuse_req_t req);
// The process (thread group) thread `thread` belongs to; the thread itself
// where that cannot be told.
pid_t process_of(pid_t thread);

}  // namespace guest_link::device
