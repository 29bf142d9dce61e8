// The device server: the guest's pipe device, a character device that the
// kernel's CUSE makes and whose opens, reads, writes, polls, interrupts and
// releases libfuse's CUSE session hands to this server. Each open is a
// channel of the host's, and each request goes on to the host through the
// pipe link's client; nothing here waits on the host or on one channel.
//
// No process of the guest can take the device from the others: each has a
// share of the link's channels and of the requests that may wait at once,
// and of the write bytes queued for the host. Past its share a process's
// open fails with EMFILE and its other requests with EAGAIN; the rest of
// the link stays for the others. Requests of a process that is interrupted
// or killed are finished at once: taken back when not yet sent, else ended
// at the host. When the host ends the link, every waiting request is
// answered with an error at once, and so is every later one.
#pragma once

#include <cstdint>
#include <span>

#include "wire/pipe_link_protocol.h"

namespace guest_link::device {

// Per process, of what one link has.
inline constexpr std::size_t kChannelShare = pipe_link::kMaxChannels / 4;
inline constexpr std::size_t kWaitingShare = 64;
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
