// A virtio-serial port of the machine: the guest's end of one link to the
// host. Frames to the host are queued and written as the port takes them,
// never waiting, so that a host that reads slowly holds up no other work of
// the guest's link.
//
// The port says the host's end is not there (POLLHUP) until the host has
// connected, and again once it has gone: before, the link waits for it;
// after, the link has ended for good (the host does not come back).
#pragma once

#include <poll.h>

#include <cstddef>
#include <span>

#include "vm/guest/link/out_queue.h"

namespace guest_link {

struct Port {
  const char* name = "";
  int fd = -1;
  bool seen = false;    // the host's end has been there
  bool ended = false;   // ... and has gone
  long wait_until = 0;  // while not yet seen: when to look again (ms)
  OutQueue out;         // bytes for the host
};

// Opens the port at `path` (O_NONBLOCK); exits the program when it cannot.
void open_port(Port& port, const char* path, const char* name);
// The port's place in the loop's poll set: POLLIN, and POLLOUT while bytes
// wait; fd -1 while the host is not yet there (look again after `wait_until`)
// or has gone.
pollfd port_poll(const Port& port, long now_ms);
// Takes poll's result. A POLLHUP before the host was seen sets a time to
// look again; after, it ends the link. Writes what the port takes. True
// when the port may be read.
bool port_polled(Port& port, short revents, long now_ms);
// Queues one frame for the host, and writes what the port takes of it
// now: a request waits for no turn of the loop.
void queue_bytes(Port& port, std::span<const char> header, std::span<const char> payload);
template <typename Header>
void queue_frame(Port& port, const Header& header, std::span<const char> payload) {
  queue_bytes(port, std::span<const char>(reinterpret_cast<const char*>(&header), sizeof(header)), payload);
}
// Whether the host's end has not yet been there.
inline bool port_awaits_host(const Port& port) { return !port.seen && !port.ended; }
// Bytes queued and not yet taken by the port.
inline std::size_t port_unsent(const Port& port) { return unsent(port.out); }
// How far the qemud relay runs ahead of the host: more of a client's
// bytes are read only while fewer bytes than this wait in the port, so the
// host's pace sets it. (The pipe link keeps a window of its own,
// pipe_link_client.h.)
inline constexpr std::size_t kPortAhead = 64U * 1024U;
inline bool port_has_room(const Port& port) { return port_unsent(port) < kPortAhead; }

}  // namespace guest_link
