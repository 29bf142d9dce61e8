// The device server: the guest's pipe device, a character device that the
// kernel's CUSE makes and whose opens, reads, writes, polls, interrupts and
// releases libfuse's CUSE session hands to this server. Each open is a
// channel of the host's, and each request goes on to the host through the
// pipe link's client; nothing here waits on the host or on one channel.
//
// Each request is charged to a user's share (device_shares.h) and each
// answer checked against its request (answer_checks.h). Requests of a
// process that is interrupted or killed are finished at once: taken back
// when not yet sent, else ended at the host. When the host ends the link,
// every waiting request is answered with an error at once, and so is every
// later one.
#pragma once

#include <cuse_lowlevel.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include "vm/guest/link/answer_checks.h"
#include "vm/guest/link/device_shares.h"
#include "vm/guest/link/pipe_link_client.h"

namespace guest_link::device {

// A poll that asked to be told: its request and the kernel's handle.
struct Notify {
  std::uint32_t request;
  fuse_pollhandle* handle;
};

// The device: libfuse's session, and everything the device holds, handed
// to each operation as the session's user data.
struct Device {
  fuse_session* session = nullptr;
  fuse_buf buffer{};
  std::map<std::uint32_t, Waiting> waiting;  // by request number
  std::map<std::uint32_t, Notify> notify;    // by channel
  std::map<std::uint32_t, Caller> channels;  // open ones, and their openers
  Shares shares;
  std::uint32_t last_request = 0;
  // Requests the kernel interrupted, seen to after the request being taken.
  std::vector<fuse_req_t> interrupted;
  pipe_client::Client link;
};

// Hands the link's client what it calls with the host's frames and the
// link's end: this device's.
void attach(Device& device);
// Makes /dev/NAME through the kernel's CUSE (attached), and runs it once
// (warm_up.h); exits the program when it cannot. The session's descriptor,
// to poll for the kernel's requests.
int start(Device& device, const char* name);
// Takes the kernel's requests that have come; false when the device has
// gone (the session ended).
bool take_kernel_requests(Device& device);
// Whether the session goes on: false once it was told to end (a signal) or
// the device went.
bool running(const Device& device);

// The operations libfuse calls, each request's user data the Device; and
// what follows each request the kernel sent: the interrupts it brought.
const cuse_lowlevel_ops& operations();
void finish_interrupted(Device& device);

}  // namespace guest_link::device
