// The guest's client of the pipe link (wire/pipe_link_protocol.h): the
// device server's requests go to the host through the pipe port, and the
// host's answers come back to it.
//
// Requests wait in one queue per process, and the port takes them in turn
// by user, then by process within the user: one frame of each user that
// has any queued, then the next. However many processes a user floods the
// link from, another user's request waits behind at most one frame of
// theirs (a write is at most kMaxWrite bytes) and what the port already
// holds (kPortAhead). A channel's requests all wait in its opener's queue,
// so they reach the host in the order they were made.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include "vm/guest_link/port.h"
#include "wire/link_frame.h"
#include "wire/pipe_link_protocol.h"

namespace guest_link {

namespace device {
struct Device;
}

// Who asked: the process (thread group) and its user.
struct Caller {
  pid_t process;
  uid_t user;
};

namespace pipe_client {

struct Outgoing {
  pipe_link::FrameHeader header;
  std::vector<char> payload;
};

// One user's queued requests, by process; the process served last.
struct UserQueues {
  std::map<pid_t, std::deque<Outgoing>> processes;
  pid_t last_served = -1;
  std::size_t unsent = 0;  // write bytes, all its processes together
};

struct Client {
  Port port;
  link_frame::FrameBuffer<sizeof(pipe_link::FrameHeader) + pipe_link::kMaxRead> answers;
  std::map<uid_t, UserQueues> queues;
  uid_t last_user = std::numeric_limits<uid_t>::max();  // the user served last
  std::size_t unsent_total = 0;
  // The process whose requests are answered here, not by the host (the
  // link's own warm-up), and those requests, for the loop's next turn.
  pid_t local_process = 0;
  std::vector<pipe_link::FrameHeader> local;
  // Where the host's frames go.
  device::Device* device = nullptr;
};

// Opens the pipe port; exits the program when it cannot.
void open(Client& client, const char* path);
// Queues a request of `caller`.
void send(Client& client, Caller caller, const pipe_link::FrameHeader& header, std::span<const char> payload = {});
// Takes back request `request` of `caller` when it has not yet gone to the
// host; false when it has.
bool withdraw(Client& client, Caller caller, std::uint32_t request);
// Write bytes queued and not yet given to the port: of one user, of all.
std::size_t unsent(const Client& client, uid_t user);
inline std::size_t unsent_total(const Client& client) { return client.unsent_total; }
// The requests of process `process` (the link's own warm-up) are answered
// here as the host would answer them, and never cross the link; its
// channel is 0, a number the host never gives out. Once that channel is
// released, its requests are nobody's special case any more.
inline void answer_locally(Client& client, pid_t process) { client.local_process = process; }
// Whether the host has ended the link: nothing more crosses it; whether it
// has not yet come.
inline bool ended(const Client& client) { return client.port.ended; }
inline bool awaits_host(const Client& client) { return port_awaits_host(client.port); }

// The port's place in the loop's poll set, and poll's result for it: the
// host's frames go to the device server (device::answered, device::readable),
// and the link's end too (device::link_ended).
inline pollfd poll_entry(const Client& client, long now_ms) { return port_poll(client.port, now_ms); }
void polled(Client& client, short revents, long now_ms);

}  // namespace pipe_client
}  // namespace guest_link
