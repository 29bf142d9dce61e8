// What each user of the guest's pipe device may hold of one link, and what
// is charged to whom, so that no local user, with any number of processes,
// can take the device from the others. Each user has a share of what one
// link has, and a part of each is kept for root, whose daemons (seedwell,
// the power service) must always find a channel, a waiting read and room
// for a request; another part is kept for users who hold only a few, so
// that a user asking for its first finds them while others sit at their
// share. What is charged to whom:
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
// long as its channels and requests do, never with a process.
#pragma once

#include <cuse_lowlevel.h>
#include <sys/types.h>

#include <cstddef>
#include <map>

#include "vm/guest/link/pipe_link_client.h"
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

// What each user holds, whichever of its processes asked.
struct Share {
  std::size_t channels = 0;  // open, or being opened
  std::size_t waiting = 0;
};
using Shares = std::map<uid_t, Share>;

// Who made a request, to be charged for it: its process (thread group) and
// user. A request the kernel makes itself names no process (pid 0, uid 0):
// it is charged to `opener`, the channel's, as a release always is.
Caller caller_of(fuse_req_t req, Caller opener);

// Whether `user` may open one more channel, or leave one more request
// waiting, or queue `bytes` more write bytes on `link`.
bool may_open(const Shares& shares, uid_t user);
bool may_wait(const Shares& shares, uid_t user);
bool may_queue(const pipe_client::Client& link, uid_t user, std::size_t bytes);
// Gives back one channel, or one waiting request, of `user`'s; a user who
// holds nothing more is forgotten.
void give_back_channel(Shares& shares, uid_t user);
void give_back_waiting(Shares& shares, uid_t user);

}  // namespace guest_link::device
