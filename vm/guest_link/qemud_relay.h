// The guest's qemud socket, relayed to the host: every connection of the
// guest's clients crosses the qemud port as the qemud link's frames
// (wire/qemud_link_protocol.h), many at once.
//
// No client holds up another: clients are served without waiting, bytes
// for each wait in a queue of its own, and a client that leaves more than
// kClientQueue bytes unread is ended (a reset, and the host hears of its
// end). A user (the connecting process's uid, all its processes together)
// may hold kConnectionShare connections of the link's kMaxConnections, and
// every user but root together all but kConnectionReserve, kept for root's
// daemons; one past a share, the reserve or the link's bound is closed at
// once.
// Once the host has ended the link every client is reset and each new one
// closed at once.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "vm/guest_link/out_queue.h"
#include "vm/guest_link/port.h"
#include "wire/link_frame.h"
#include "wire/qemud_link_protocol.h"

namespace guest_link::qemud {

inline constexpr std::size_t kClientQueue = 64U * 1024U;
inline constexpr std::size_t kConnectionShare = qemud_link::kMaxConnections / 4;
inline constexpr std::size_t kConnectionReserve = 8;

struct Client {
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
  std::map<std::uint32_t, Client> clients;
  std::uint32_t latest = 0;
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
