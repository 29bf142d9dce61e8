// The guest's client of the pipe link (wire/pipe_link_protocol.h): the
// device server's requests go to the host through the pipe port, and the
// host's answers come back to it.
//
// Requests wait in one queue per process, and the port takes them in turn,
// one process's frame after another's: a process that sends much waits
// behind itself, not the others behind it. A channel's requests all wait in
// its opener's queue, so they reach the host in the order they were made.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/pipe_link_protocol.h"

namespace guest_link::pipe_client {

// Opens the pipe port; exits the program when it cannot.
void open(const char* path);
// Queues a request of process `owner`.
void send(pid_t owner, const pipe_link::FrameHeader& header, std::span<const char> payload = {});
// Takes back request `request` of `owner` when it has not yet gone to the
// host; false when it has.
bool withdraw(pid_t owner, std::uint32_t request);
// Write bytes queued and not yet given to the port: of one process, of all.
std::size_t unsent(pid_t owner);
std::size_t unsent_total();
// The requests of process `owner` (the link's own warm-up) are answered
// here as the host would answer them, and never cross the link; its
// channel is 0, a number the host never gives out. Once that channel is
// released, its requests are nobody's special case any more.
void answer_locally(pid_t owner);
// Whether the host has ended the link: nothing more crosses it; whether it
// has not yet come.
bool ended();
bool awaits_host();

// The port's place in the loop's poll set, and poll's result for it: the
// host's frames go to the device server (device::answered, device::readable),
// and the link's end too (device::link_ended).
pollfd poll_entry(long now_ms);
void polled(short revents, long now_ms);

}  // namespace guest_link::pipe_client
