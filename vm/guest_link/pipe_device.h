// The device server: the guest's pipe device, a character device that the
// kernel's CUSE makes and whose opens, reads, writes, polls, interrupts and
// releases libfuse's CUSE session hands to this server. Each open is a
// channel of the host's, and each request goes on to the host through the
// pipe link's client; nothing here waits on the host or on one channel.
//
// No local user of the guest, with any number of processes, can take the
// device from the others. Each user has a share of what one link has, and
// a part of each is kept for root, whose daemons (seedwell, the power
// service) must always find a channel, a waiting read and room for a
// request; another part is kept for users who hold only a few, so that a
// user asking for its first finds them while others sit at their share.
// What is charged to whom:
//  - a channel, to the user who opened it, until its release (which the
//    kernel sends as nobody's: uid 0, pid 0);
//  - a request waiting for the host (a read, write, poll or open) and a
//    write's bytes queued, to the user of the process that made it,
//    whoever opened the channel: a descriptor inherited across a privilege
//    drop or passed to another user costs the user who uses it; a request
//    the kernel makes without a caller, to the channel's opener;
//  - a turn at the port, to the same user and process (pipe_link_client.h).
// Past its share a user's open fails with EMFILE and its other requests
// with EAGAIN; the rest of the link stays for the others. A share lives as
// long as its channels and requests do, never with a process. Requests of
// a process that is interrupted or killed are finished at once: taken back
// when not yet sent, else ended at the host. When the host ends the link,
// every waiting request is answered with an error at once, and so is every
// later one.
#pragma once

#include <cuse_lowlevel.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vm/guest_link/pipe_link_client.h"
#include "wire/pipe_link_protocol.h"

namespace guest_link::device {

// Per user, of what one link has (256 channels, 1,024 requests waiting):
// 48 channels, and 64 requests, which no program needs more of at once.
inline constexpr std::size_t kChannelShare = 48;
inline constexpr std::size_t kWaitingShare = 64;
// Kept for root: every other user together holds at most the link's bound
// less these. Root's daemons need a channel and a waiting read each.
inline constexpr std::size_t kChannelReserve = 32;
inline constexpr std::size_t kWaitingReserve = 64;
// Kept for users who hold fewer than kFew: a user holding more stops where
// only the reserve and this room are left. So four users at their share of
// channels, and fourteen at their share of waiting requests, leave a
// newcomer its first few.
inline constexpr std::size_t kFew = 4;
inline constexpr std::size_t kChannelKept = 32;
inline constexpr std::size_t kWaitingKept = 64;
static_assert(4 * kChannelShare + kChannelKept + kChannelReserve <= pipe_link::kMaxChannels,
              "four users at their share leave the kept room and the reserve");
static_assert(14 * kWaitingShare + kWaitingKept + kWaitingReserve <= pipe_link::kMaxWaiting,
              "fourteen users at their share leave the kept room and the reserve");
// Write bytes queued for the host: per user, four of the largest writes;
// for the link, 64 of them, of which users other than root together take
// at most all but kUnsentReserve (root's share, which root fills exactly),
// and a user who has some queued all but kUnsentKept more, the room kept
// for a user with none queued.
inline constexpr std::size_t kUnsentShare = 4U * pipe_link::kMaxWrite;
inline constexpr std::size_t kUnsentBound = 64U * pipe_link::kMaxWrite;
inline constexpr std::size_t kUnsentReserve = kUnsentShare;
inline constexpr std::size_t kUnsentKept = 16U * pipe_link::kMaxWrite;
static_assert(kUnsentReserve + kUnsentKept + kUnsentShare <= kUnsentBound, "a user's share fits beside the rest");

// A request sent on to the host (or queued for it) and not yet answered.
// `req` is null for a release the server makes itself.
struct Waiting {
  fuse_req_t req;
  pipe_link::Kind kind;
  std::uint32_t channel;
  Caller caller;       // whose turn it goes in, and whose share it counts against
  std::uint32_t size;  // a read's bytes asked, a write's bytes sent
};
// A poll that asked to be told: its request and the kernel's handle.
struct Notify {
  std::uint32_t request;
  fuse_pollhandle* handle;
};
// What each user holds, whichever of its processes asked.
struct Share {
  std::size_t channels = 0;  // open, or being opened
  std::size_t waiting = 0;
};

// The device: libfuse's session, and everything the device holds, handed
// to each operation as the session's user data.
struct Device {
  fuse_session* session = nullptr;
  fuse_buf buffer{};
  std::map<std::uint32_t, Waiting> waiting;  // by request number
  std::map<std::uint32_t, Notify> notify;    // by channel
  std::map<std::uint32_t, Caller> channels;  // open ones, and their openers
  std::map<uid_t, Share> shares;
  std::uint32_t last_request = 0;
  // Requests the kernel interrupted, seen to after the request being taken.
  std::vector<fuse_req_t> interrupted;
  pipe_client::Client link;
};

// Makes /dev/NAME through the kernel's CUSE, and runs it once (warm_up.h);
// exits the program when it cannot. The session's descriptor, to poll for
// the kernel's requests.
int start(Device& device, const char* name);
// Takes the kernel's requests that have come; false when the device has
// gone (the session ended).
bool on_readable(Device& device);
// Whether the session goes on: false once it was told to end (a signal) or
// the device went.
bool running(const Device& device);

// The operations libfuse calls, each request's user data the Device; and
// what follows each request the kernel sent: the interrupts it brought.
const cuse_lowlevel_ops& operations();
void finish_interrupted(Device& device);

// From the pipe link's client: the host's answer to a request, a channel
// that became readable for a notifying poll (`request`, which may be an
// earlier poll of the channel's than the one the device keeps), the link's
// end.
void answered(Device& device, const pipe_link::FrameHeader& header, std::span<const char> payload);
void readable(Device& device, std::uint32_t channel, std::uint32_t request);
void link_ended(Device& device);

// What is wrong with the host's answer to `waiting`, or "": tied to the
// request it answers, within what that request may be given.
std::string wrong_answer(const Device& device, const Waiting& waiting, const pipe_link::FrameHeader& answer,
                         std::size_t payload);

}  // namespace guest_link::device
