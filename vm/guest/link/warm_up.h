// Runs the device once, from a child of the link's own, before any program
// uses it: its open, write, poll, read and release take every path a
// program's do, but the pipe link's client answers them itself, never the
// host (pipe_client::answer_locally). Under QEMU's software emulator the
// link's code is translated the first time it runs, and that would
// otherwise be charged to the first program that opens the device; the
// emulator's own pipe device has no such cost. The child says "ready" on
// standard output once it is done, which the init waits for.
#pragma once

#include "vm/guest/link/pipe_link_client.h"

namespace guest_link {

// Starts the child that runs /dev/NAME once; the parent's loop answers it.
void warm_up(pipe_client::Client& link, const char* name);

}  // namespace guest_link
