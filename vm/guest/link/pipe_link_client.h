// The guest's client of the pipe link (wire/pipe_link_protocol.h): the
// device server's requests go to the host through the pipe port, and the
// host's answers come back through the calls it was handed (Upcalls). It
// knows nothing of the device above it.
//
// Requests wait in one queue per process, and go to the port in turn by
// user, then by process within the user: one frame of each user that has
// any queued, then the next. A user (or a process) that has none queued
// and queues one joins the end of the turns, behind every one that has
// frames waiting, never ahead of them. A frame counts as in flight from the moment
// it is given to the port until the host is known to have taken it: its
// answer came, or the answer of a frame given after it (the host takes
// frames in order). At most kWindow bytes are ever in flight, so that
// nothing waits unseen in the guest kernel's and the machine's buffers.
// However many processes flood the link, a request of a user with none
// queued waits behind at most the window and one frame of each other user
// with frames queued; `most_ahead_of_first` keeps the largest such count
// the link has seen, a fact the tests check. A process's requests reach
// the host in the order it made them.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "vm/guest/link/port.h"
#include "wire/link_frame.h"
#include "wire/pipe_link_protocol.h"

namespace guest_link {

// Who asked: the process (thread group) and its user.
struct Caller {
  pid_t process;
  uid_t user;
};

namespace pipe_client {

// The bytes in flight at most: two of the largest frames, so that one
// write's frame goes out while another's answer comes back.
inline constexpr std::size_t kWindow = 2U * (sizeof(pipe_link::FrameHeader) + pipe_link::kMaxWrite);

struct Outgoing {
  pipe_link::FrameHeader header;
  std::vector<char> payload;
  std::uint64_t taken_then;  // the client's `taken` when it was queued
  bool first;                // its user had nothing else queued then
};

// One user's queued requests, by process, and its processes with any
// queued in the order they take their turns.
struct UserQueues {
  std::map<pid_t, std::deque<Outgoing>> processes;
  std::deque<pid_t> turns;
  std::size_t unsent = 0;  // write bytes, all its processes together
};

// What the client hands up, with `context`: each answer of the host's (its
// header and payload), each readable notice (its channel and the poll it
// names), and the link's end, after which nothing more comes.
struct Upcalls {
  void (*answer)(void* context, const pipe_link::FrameHeader& header, std::span<const char> payload) = nullptr;
  void (*readable)(void* context, std::uint32_t channel, std::uint32_t request) = nullptr;
  void (*ended)(void* context) = nullptr;
  void* context = nullptr;
};

struct Client {
  Port port;
  link_frame::FrameBuffer<sizeof(pipe_link::FrameHeader) + pipe_link::kMaxRead> answers;
  std::map<uid_t, UserQueues> queues;
  std::deque<uid_t> turns;  // the users with any queued, in turn
  std::size_t unsent_total = 0;
  // Bytes given to the port since the link began, and of those, the ones
  // the host is known to have taken; each frame in flight's end among them,
  // by request number, until its answer comes.
  std::uint64_t given = 0;
  std::uint64_t taken = 0;
  std::map<std::uint32_t, std::uint64_t> ends;
  // The most bytes the host had to take before a request of a user with
  // nothing else queued: in flight when it was queued, and given since.
  std::uint64_t most_ahead_of_first = 0;
  // The process whose requests are answered here, not by the host (the
  // link's own warm-up), and those requests, for the loop's next turn.
  pid_t local_process = 0;
  std::vector<pipe_link::FrameHeader> local;
  // Where the host's frames go.
  Upcalls up;
};

// Opens the pipe port; exits the program when it cannot.
void open(Client& client, const char* path);
// Queues a request of `caller`.
void send(Client& client, Caller caller, const pipe_link::FrameHeader& header, std::span<const char> payload = {});
// Takes back request `request` of `caller` when it has not yet gone to the
// host; false when it has.
bool withdraw(Client& client, Caller caller, std::uint32_t request);
// Takes back a queued interrupt of read `request` of `caller`, answered
// meanwhile: it would reach the host after the read's end, and perhaps
// after its channel's release, which the channel's opener queues.
void withdraw_interrupt(Client& client, Caller caller, std::uint32_t request);
// Write bytes queued and not yet given to the port: of one user, of all;
// bytes given to the port that the host may not yet have taken.
std::size_t unsent(const Client& client, uid_t user);
inline std::size_t unsent_total(const Client& client) { return client.unsent_total; }
inline std::uint64_t in_flight(const Client& client) { return client.given - client.taken; }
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
// host's frames, and the link's end, go up through `up`.
inline pollfd poll_entry(const Client& client, long now_ms) { return port_poll(client.port, now_ms); }
void polled(Client& client, short revents, long now_ms);

}  // namespace pipe_client
}  // namespace guest_link
