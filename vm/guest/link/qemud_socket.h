// The guest's qemud socket, relayed to the host: every connection of the
// guest's clients crosses the qemud port as the qemud link's frames
// (wire/qemud_link_protocol.h), many at once.
//
// No client holds up another: clients are served without waiting, bytes
// for each wait in a queue of its own, and a client that leaves more than
// kClientQueue bytes unread is ended: closed at once, what waited for it
// dropped, and the host hears of its end. A connection is charged to the
// connecting process's user and shared out as limits.h's kQemud says: one
// past its user's share, root's reserve, the room kept for users who hold
// a few or the link's bound is closed at once.
// A host's orderly close of a connection closes the client once the bytes
// queued for it have gone; a reset from the host closes it at once. Once
// the host has ended the link every client is closed at once, and each
// new one too.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vm/guest/link/limits.h"
#include "vm/guest/link/out_queue.h"
#include "vm/guest/link/port.h"
#include "wire/link_frame.h"
#include "wire/qemud_link_protocol.h"

namespace guest_link::qemud {

inline constexpr std::size_t kClientQueue = 64U * 1024U;
struct Connection {
  int fd;
  uid_t owner;           // the connecting process's user, whose share it counts against
  OutQueue out;          // from the host
  bool closing = false;  // the host hung up: closed once `out` has gone
};

// The relay: its port, its listener and its clients by connection number.
struct Relay {
  Port port;
  link_frame::FrameBuffer<sizeof(qemud_link::FrameHeader) + qemud_link::kMaxPayload> frames;
  int listener = -1;
  std::map<std::uint32_t, Connection> clients;
  std::uint32_t last_connection = 0;  // the number given to the newest
  // The connection of each client entry add_poll_entries made, in order.
  std::vector<std::uint32_t> entries;
};

// Opens the qemud port, and listens at `socket_path` unless it is null;
// exits the program when it cannot.
void open(Relay& relay, const char* port_path, const char* socket_path);
void listen_at(Relay& relay, const char* socket_path);
// Appends the port's, the listener's and the clients' places in the loop's
// poll set, and takes poll's result for those same places.
void add_poll_entries(Relay& relay, std::vector<pollfd>& fds, long now_ms);
void polled(Relay& relay, std::span<const pollfd> fds, long now_ms);
// Whether the host's end of the qemud port has not yet come.
inline bool awaits_host(const Relay& relay) { return port_awaits_host(relay.port); }

}  // namespace guest_link::qemud
