// The guest's client of the pipe link (wire/pipe_link_protocol.h): the
// device server's requests go to the host through the pipe port, and the
// host's answers come back through the calls it was handed (Upcalls). It
// knows nothing of the device above it.
//
// Requests wait in one queue per process. Root's processes, the system's
// daemons among them, take every other turn at the port while root has
// frames queued, one frame a turn; the other users take theirs by bytes
// (deficit round robin, kQuantum a visit), and within a user its processes
// by frame. A user or process that comes to have frames queued joins the
// end of its turns. A frame is in flight from the port until the host is
// known to have taken it (its answer, or a later frame's, came), and at
// most kWindow bytes are, so that little waits unseen in the machine's
// buffers. The bytes the host must take before a request of a root
// process, or of a user, with none queued are bounded by root_bound() and
// user_bound(); the link keeps the most it saw, a fact the tests check.
// A process's requests reach the host in the order it made them.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

#include "vm/guest/link/limits.h"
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

// The largest frame the device sends, and the bytes in flight at most: two
// of them, so that one write's frame goes out while another's answer
// comes back.
inline constexpr std::size_t kLargestFrame = sizeof(pipe_link::FrameHeader) + kDeviceMaxWrite;
inline constexpr std::size_t kWindow = 2U * kLargestFrame;
// The bytes a user other than root may send a visit, its deficit aside:
// well under a frame, so that a small request waits behind about that
// much of each other user.
inline constexpr std::size_t kQuantum = 4096;

// The most bytes the host takes before the first frame of a root process
// with none queued, while `processes` other root processes have frames
// queued: the window, their frames, and a visit of another user before
// each of them and before it.
constexpr std::uint64_t root_bound(std::size_t processes) {
  return kWindow + processes * kLargestFrame + (processes + 1) * (kLargestFrame + kQuantum);
}
// The most bytes the host takes before the first frame, of at most
// kQuantum bytes, of a user with none queued while `users` other users
// (root aside) have frames queued: the window, a visit of each of them, and
// a frame of root's after each visit and before the first.
constexpr std::uint64_t user_bound(std::size_t users) {
  return kWindow + users * (kLargestFrame + kQuantum) + (users + 1) * kLargestFrame;
}

struct Outgoing {
  pipe_link::FrameHeader header;
  std::vector<char> payload;
  std::uint64_t taken_then;  // the client's `taken` when it was queued
  std::uint64_t bound = 0;   // for a first frame: its bound, as the counts were then; else 0
  bool keep = false;         // its bytes are kept until its answer (take_sent)
};

// One user's queued requests, by process, and its processes with any
// queued in the order they take their turns.
struct UserQueues {
  std::map<pid_t, std::deque<Outgoing>> processes;
  std::deque<pid_t> turns;
  std::size_t unsent = 0;   // write bytes, all its processes together
  std::size_t deficit = 0;  // bytes it may still send this visit (not root)
  bool visiting = false;    // its visit has begun: its quantum is given
  bool sent = false;        // ... and it has sent a frame in it
};

// The bytes the host had to take before first frames: the most seen, and
// how many went past their bound.
struct Ahead {
  std::uint64_t most = 0;
  std::uint64_t past_bound = 0;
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
  std::deque<uid_t> turns;  // the users other than root with any queued, in turn
  bool roots_turn = false;  // root's frame goes next, when root has one
  std::size_t unsent_total = 0;
  // Bytes given to the port since the link began, and of those, the ones
  // the host is known to have taken; each frame in flight's end among them,
  // by request number, until its answer comes.
  std::uint64_t given = 0;
  std::uint64_t taken = 0;
  std::map<std::uint32_t, std::uint64_t> ends;
  // The bytes of frames in flight that asked to be kept, by request number.
  std::map<std::uint32_t, std::vector<char>> kept;
  // The bytes the host had to take before a first frame (in flight when it
  // was queued, and given since): of root's processes, of other users.
  Ahead root_ahead;
  Ahead user_ahead;
  // The process whose requests are answered here, not by the host (the
  // link's own warm-up), and those requests, for the loop's next turn.
  pid_t local_process = 0;
  std::vector<pipe_link::FrameHeader> local;
  // Where the host's frames go.
  Upcalls up;
};

// Opens the pipe port; exits the program when it cannot.
void open(Client& client, const char* path);
// Queues a request of `caller`; with `keep`, its bytes are kept from the
// port until its answer, for take_sent (at most the window's).
void send(Client& client, Caller caller, const pipe_link::FrameHeader& header, std::span<const char> payload = {},
          bool keep = false);
// The bytes of request `request` kept since it went to the port; none when
// it kept none.
std::vector<char> take_sent(Client& client, std::uint32_t request);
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
// Whether a frame of `size` bytes would go to the port at once: nothing is
// queued and the window has room for it.
inline bool goes_at_once(const Client& client, std::size_t size) {
  return client.queues.empty() && in_flight(client) + size <= kWindow;
}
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
