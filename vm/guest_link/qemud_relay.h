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

#include <cstddef>
#include <span>
#include <vector>

#include "wire/qemud_link_protocol.h"

namespace guest_link::qemud {

inline constexpr std::size_t kClientQueue = 64U * 1024U;
inline constexpr std::size_t kConnectionShare = qemud_link::kMaxConnections / 4;
inline constexpr std::size_t kConnectionReserve = 8;

// Opens the qemud port, and listens at `socket_path` unless it is null;
// exits the program when it cannot.
void open(const char* port_path, const char* socket_path);
// Appends the port's, the listener's and the clients' places in the loop's
// poll set, and takes poll's result for those same places.
void add_poll_entries(std::vector<pollfd>& fds, long now_ms);
void polled(std::span<const pollfd> fds, long now_ms);
// Whether the host's end of the qemud port has not yet come.
bool awaits_host();

}  // namespace guest_link::qemud
