// The sandbox's watch over a running guest.
#pragma once

#include <sys/types.h>

#include "host/sandbox/guest_namespace.h"
#include "host/sandbox/sandbox_options.h"
#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"

namespace sandbox {

// Waits until the guest (the process start_guest gave) exits, the timeout
// passes, or the sandbox gets SIGTERM, SIGINT or SIGHUP; in the last two
// cases ends the guest, `stop_signal` first and SIGKILL two seconds later.
// Returns the guest's exit status, or kExitTimedOut when it had to be ended.
int supervise(const GuestProcesses& guest, const SandboxOptions& options, emuhost::EmulatorHost& host,
              emuhost::EventLog& events);

}  // namespace sandbox
