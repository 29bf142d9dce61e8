// The qemud link between a machine's guest and the simulator: one stream (a
// virtio-serial port) carries the guest's connections to its qemud socket,
// one at a time, as frames. The guest's side is vm/guest_link.cpp, the
// host's host/qemud_link.cpp.
//
// Every frame is a header and `length` bytes. The guest opens a connection
// with kOpen, each side passes bytes with kData and ends it with kClose. A
// connection is numbered by its kOpen; a frame for an older number than the
// latest is stale (the other side had ended it meanwhile) and is dropped.
#pragma once

#include <cstdint>

namespace machine_link {

enum FrameKind : std::uint8_t { kOpen = 'o', kData = 'd', kClose = 'c' };

struct FrameHeader {
  std::uint8_t kind;
  std::uint8_t connection;
  // Little-endian, as both ends are x86.
  std::uint16_t length;
};
static_assert(sizeof(FrameHeader) == 4);

inline constexpr std::uint16_t kMaxPayload = 4096;

// The names of the machine's virtio-serial ports.
inline constexpr const char* kPipePortName = "orvane.pipe";
inline constexpr const char* kQemudPortName = "orvane.qemud";

}  // namespace machine_link
