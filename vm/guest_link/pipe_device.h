// The device server: the guest's pipe device, a character device that the
// kernel's CUSE makes and whose opens, reads, writes, polls, interrupts and
// releases libfuse's CUSE session hands to this server. Each open is a
// channel of the host's, and each request goes on to the host through the
// pipe link's client; nothing here waits on the host or on one channel.
//
// No local user of the guest, with any number of processes, can take the
// device from the others: each user (the opener's uid) has a share of the
// link's channels and of the requests that may wait at once, and a part of
// each is kept for root, whose daemons (seedwell, the power service) must
// always find a channel and a waiting read; each process has a share of the
// write bytes queued for the host, and room is kept for a process with
// none queued. Past its share a user's open fails with EMFILE and its other
// requests with EAGAIN; the rest of the link stays for the others. Requests of a process that is interrupted
// or killed are finished at once: taken back when not yet sent, else ended
// at the host. When the host ends the link, every waiting request is
// answered with an error at once, and so is every later one.
#pragma once

#include <cstdint>
#include <span>

#include "wire/pipe_link_protocol.h"

namespace guest_link::device {

// Per user, of what one link has (256 channels, 1,024 requests waiting):
// a quarter of the channels, and 64 requests, which no program needs more
// of at once.
inline constexpr std::size_t kChannelShare = pipe_link::kMaxChannels / 4;
inline constexpr std::size_t kWaitingShare = 64;
// Kept for root: every other user together holds at most the link's bound
// less these. Root's daemons need a channel and a waiting read each.
inline constexpr std::size_t kChannelReserve = 32;
inline constexpr std::size_t kWaitingReserve = 64;
static_assert(kChannelReserve <= pipe_link::kMaxChannels - kChannelShare, "a user's share fits beside the reserve");
static_assert(kWaitingReserve <= pipe_link::kMaxWaiting - kWaitingShare, "a user's share fits beside the reserve");
// Per process: write bytes queued for the host.
inline constexpr std::size_t kUnsentShare = 4U * pipe_link::kMaxWrite;
// Write bytes queued for the host from every process; the last kUnsentKept
// of them only for a process that has none queued.
inline constexpr std::size_t kUnsentBound = 64U * pipe_link::kMaxWrite;
inline constexpr std::size_t kUnsentKept = 16U * pipe_link::kMaxWrite;

// Makes /dev/NAME through the kernel's CUSE; exits the program when it
// cannot. The session's descriptor, to poll for the kernel's requests.
int start(const char* name);
// Takes the kernel's requests that have come; false when the device has
// gone (the session ended).
bool on_readable();
// Whether the session goes on: false once it was told to end (a signal) or
// the device went.
bool running();

// From the pipe link's client: the host's answer to a request, a channel
// that became readable for a notifying poll, the link's end.
void answered(const pipe_link::FrameHeader& header, std::span<const char> payload);
void readable(std::uint32_t channel, std::uint32_t request);
void link_ended();

}  // namespace guest_link::device
