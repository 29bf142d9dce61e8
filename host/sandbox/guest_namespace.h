// The guest's side of a sandbox run: the sandbox's own mount namespace, and
// the guest started in a mount namespace whose /dev holds the simulated
// devices and in a PID namespace of its own, so that whatever it starts ends
// with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host/sandbox/sandbox_options.h"
#include "host/simulator/event_log.h"

namespace sandbox {

// Gives the sandbox a mount namespace of its own, so that every mount it
// makes, the FUSE devices among them, goes away with it however it ends, and
// none reaches the host's. It mounts under `work_base` and on /dev. Returns
// an error text, or an empty one.
std::string enter_private_namespace(const std::string& work_base);

// Makes this mount namespace's mounts private. Inside a chroot whose root
// is no mount point it makes each visible mount private instead, and then
// requires each of `mounted_on` to lie on one of them.
std::string make_mounts_private(const std::vector<std::string>& mounted_on);

// The processes of a running guest, with their ids as the sandbox sees them.
struct GuestProcesses {
  // Stands for the guest towards the sandbox: it exits with the guest's
  // status (128+N when signal N ended the guest), passes the stop signals on,
  // and its end ends the guest's PID namespace.
  pid_t keeper = -1;
  // The guest command's process, leader of its own process group.
  pid_t guest = -1;
  // A pidfd of the namespace's process 1, which ends only once every other
  // process of the namespace has; -1 when it could not be had.
  int init_pidfd = -1;
};

// Starts the guest and records "guest pid=N", then, from the guest, "guest
// exec ..." just before the command runs. keeper is -1, with errno, when it
// cannot; guest is -1 when the guest's process could not be found.
GuestProcesses start_guest(const SandboxOptions& options, const std::string& work, const std::string& platform,
                           emuhost::EventLog& events);

}  // namespace sandbox
