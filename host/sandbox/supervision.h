// The sandbox's watch over a running guest, and the signals it passes on:
// the run's own watch from outside, and the wait of the guest's first
// process inside its namespace.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "host/sandbox/guest_namespace.h"
#include "host/sandbox/sandbox_options.h"
#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"

namespace sandbox {

// The signals that stop a run (SIGTERM, SIGINT, SIGHUP), with SIGCHLD too
// when `with_child`; every process of the sandbox blocks them.
sigset_t stop_signals(bool with_child);
// A wait status as an exit code: the process's own, or 128 and the signal
// that ended it.
int exit_code(int status);
// Waits for `child`, passing stop signals on to `target` (a process, or a
// group when negative), reaping whatever else ends; returns the child's
// exit code.
int wait_passing_signals(pid_t child, pid_t target);

// Waits until the guest (the process start_guest gave) exits, the timeout
// passes, or the sandbox gets SIGTERM, SIGINT or SIGHUP; in the last two
// cases ends the guest, `stop_signal` first and SIGKILL two seconds later.
// Returns the guest's exit status, or kExitTimedOut when it had to be ended.
int supervise(const GuestProcesses& guest, const SandboxOptions& options, emuhost::EmulatorHost& host,
              emuhost::EventLog& events);

}  // namespace sandbox
