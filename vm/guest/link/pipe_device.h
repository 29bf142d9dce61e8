// The device server: the guest's pipe device, a character device that the
// kernel's CUSE makes and whose opens, reads, writes, polls, interrupts and
// releases libfuse's CUSE session hands to this server. Each open is a
// channel of the host's, and each request goes on to the host through the
// pipe link's client; nothing here waits on the host or on one channel.
//
// Each request is charged to its caller's user (callers.h) against the
// limits of limits.h, and each answer checked against its request
// (answer_checks.h). A blocking read or write that its user's share has no
// room for waits here, in the order its user made it, and goes on when room
// frees; past the user's share of waiting requests it fails with ENOBUFS.
// One on an O_NONBLOCK descriptor is refused with EAGAIN, and an open past
// the channel share with EMFILE. A poll is never held. An interrupt takes
// back a request not yet sent, and ends at the host a read that was; a
// release always goes to the host. When the host ends the link, every waiting
// request is answered with an error at once, and so is every later one.
#pragma once

#include <cuse_lowlevel.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "vm/guest/link/answer_checks.h"
#include "vm/guest/link/pipe_link_client.h"
#include "vm/guest/link/shares.h"

namespace guest_link::device {

// The kernel's handle of a poll that asked to be told: told when its
// channel becomes readable; or when its poller's room frees, where the
// poll found no room to write, or none to wait at the host.
struct Notify {
  std::uint32_t request;
  fuse_pollhandle* handle;
  uid_t poller;
  bool wants_room = false;
  bool wants_host = false;
};

// A notifying poll the host holds for a channel until the channel is
// readable, a later poll of it, or its release; charged to its poller.
struct HostPoll {
  std::uint32_t request;
  uid_t poller;
};

// A blocking request waiting in the guest for its user's room: at the host
// (a read) or in the port's queue (a write, with its bytes).
struct Parked {
  fuse_req_t req;
  pipe_link::Kind kind;
  std::uint32_t channel;
  Caller caller;
  std::int32_t value;
  std::vector<char> payload;
};

// The device: libfuse's session, and everything the device holds, handed
// to each operation as the session's user data.
struct Device {
  fuse_session* session = nullptr;
  fuse_buf buffer{};
  std::map<std::uint32_t, Waiting> waiting;      // by request number
  std::map<std::uint32_t, Notify> notify;        // by channel
  std::map<std::uint32_t, HostPoll> host_polls;  // by channel
  std::map<std::uint32_t, Caller> channels;      // open ones, and their openers
  std::map<uid_t, std::deque<Parked>> parked;    // by user, in the order made
  std::deque<uid_t> parked_turns;                // the users with any parked, in turn
  // Blocking writes the host had no room for on their channel, by channel,
  // until a read there takes bytes.
  std::map<std::uint32_t, std::deque<Parked>> unroomed;
  Shares shares;
  std::uint32_t last_request = 0;
  // Requests the kernel interrupted, seen to after the request being taken.
  std::vector<fuse_req_t> interrupted;
  pipe_client::Client link;
};

// The bytes a poller's write may have for poll to say POLLOUT: as a pipe's.
inline constexpr std::size_t kPollOutBytes = 4096;

// The device's side of the seam with the link's client: it hands the
// client its Upcalls (pipe_link_client.h), this device's answer, readable
// and ended, which the client calls with the host's frames and the link's end.
void attach(Device& device);
// Makes /dev/NAME through the kernel's CUSE (attached), and runs it once
// (warm_up.h); exits the program when it cannot. The session's descriptor,
// to poll for the kernel's requests.
int start(Device& device, const char* name);
// Takes the kernel's requests that have come; false when the device has
// gone (the session ended).
bool take_kernel_requests(Device& device);
// Takes poll's result for the pipe port (pipe_client::polled), then sends
// on the waiting requests that now have room.
void polled(Device& device, short revents, long now_ms);
// Whether the session goes on: false once it was told to end (a signal) or
// the device went.
bool running(const Device& device);

// The operations libfuse calls, each request's user data the Device; and
// what follows each request the kernel sent: the interrupts it brought.
const cuse_lowlevel_ops& operations();
void finish_interrupted(Device& device);

}  // namespace guest_link::device
