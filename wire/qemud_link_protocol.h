// The qemud link between a machine's guest and the simulated host: one stream
// (a virtio-serial port) carries every connection of the guest's clients to
// its qemud socket, many at once, as frames. The guest's side is
// vm/guest/link/qemud_socket.cpp, the host's host/link/qemud_link.cpp; the host
// trusts nothing on it.
//
// Every frame is a FrameHeader and then `length` bytes:
//
//   kind    from    length                 meaning
//   kOpen   guest   0                      a client connected; `connection` is its number
//   kData   either  1..kMaxPayload         bytes of that connection
//   kClose  guest   0                      the client closed its socket
//   kClose  host    0, or 1 (kResetMark)   the relay hung up, or reset the connection
//
// The guest numbers connections 1, 2, 3, ... in the order they open, so a
// number above the latest kOpen has never been opened. A frame for an opened
// connection that has since ended on the other side is stale and dropped:
// the ending crossed it. After its kClose the host sends nothing more for a
// connection, and neither does the guest after its own.
//
// What breaks the protocol ends that link, recorded as a "link-end" event
// with the reason: an unknown kind, a reserved field not zero, a kOpen whose
// number is not above the latest, data for a connection never opened, a
// length out of its range, a frame cut short. A kOpen beyond kMaxConnections
// live connections is no fault: the host answers it with kClose at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qemud_link {

enum Kind : std::uint8_t { kOpen = 'o', kData = 'd', kClose = 'c' };

struct FrameHeader {
  std::uint8_t kind;
  std::uint8_t reserved;  // zero
  std::uint16_t length;
  std::uint32_t connection;
};
// Little-endian, as both ends are x86; no padding.
static_assert(sizeof(FrameHeader) == 8);

inline constexpr std::uint16_t kMaxPayload = 4096;
inline constexpr char kResetMark = 'r';
// Connections live at once on one link.
inline constexpr std::size_t kMaxConnections = 64;

inline constexpr const char* kPortName = "orvane.qemud";

}  // namespace qemud_link
