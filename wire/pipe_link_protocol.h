// The pipe link between a machine's guest and the simulated host: one stream
// (a virtio-serial port) carries the operations of the guest's pipe device,
// whose file the guest's link (vm/guest/link/pipe_device.cpp) serves to its own kernel.
// The host's side is host/link/pipe_link.cpp; the host trusts nothing on it.
//
// Every frame is a FrameHeader and then `length` bytes, both ways.
//
// The guest asks; the host answers each request once, with kAnswer and the
// request's own `request` number:
//
//   kind        channel   value                     length   the answer's value
//   kOpen       0         0                         0        0, and the new channel in `channel`; or -errno
//   kWrite      open      0                         1..kMaxWrite (the bytes)  bytes taken, or -errno
//   kRead       open      bytes wanted, 1..kMaxRead 0        bytes given (as its payload), 0 at the end, or -errno
//   kReadNow    open      bytes wanted, 1..kMaxRead 0        as kRead, but -EAGAIN at once when it would wait
//   kPoll       open      kPollNotify or 0          0        kPollReadable or 0
//   kRelease    open      0                         0        0
//   kInterrupt  open      0                         0        (none: see below)
//
// A read is answered when bytes are there, when the channel has ended, or
// when it is interrupted or its channel released (-EINTR, -EBADF). A poll
// that found the channel not readable and asked for kPollNotify gets one
// kReadable frame (with the poll's `request`, no payload) once it becomes
// readable; a later poll of the same channel replaces it. kInterrupt names,
// in `request`, a read of that channel: if it still waits, it is answered
// -EINTR; if it was answered already, nothing happens (the answer may have
// crossed the interrupt).
//
// Host-assigned channel numbers are never reused on a link. A request
// number may be reused once its answer (for a notifying poll, its kReadable
// frame) has gone out; two requests waiting with the same number, reads or
// notifying polls, break the protocol, and so does a read now that takes
// the number of one that waits.
//
// What breaks the protocol ends that link (and only it), recorded as a
// "link-end" event with the reason: an unknown kind, a reserved field not
// zero, a channel the host never gave out or has released, a value or
// length out of its range, a request number in use, a frame cut short.
// Limits that a correct guest can reach are answered instead: an open
// beyond kMaxChannels is -EMFILE, a read that would wait or a notifying
// poll beyond kMaxWaiting waiting is -EAGAIN (a read whose bytes are there
// is answered), and so is a write while the channel's
// unread answers or the requests it took and has not yet served reach their
// bounds (emulator_host.h): a service answers only as far as its unread
// answers leave room, the rest as the guest reads. So what one link can make
// the host hold is bounded by its channels, each at most 64 KiB of unread
// answers and one answer more, and 64 KiB of unserved requests and one
// write more; its thread takes at most half a processor over time
// (cpu_budget.h), past which its frames are read less often; and a frame to
// the machine that is not taken whole within its send deadline ends the link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pipe_link {

enum Kind : std::uint8_t {
  kOpen = 'o',
  kWrite = 'w',
  kRead = 'r',
  kReadNow = 'n',  // a non-blocking read: it never waits at the host
  kPoll = 'p',
  kInterrupt = 'i',
  kRelease = 'c',
  kAnswer = 'a',
  kReadable = 'R',
};

struct FrameHeader {
  std::uint8_t kind;
  std::uint8_t reserved[3];  // zero
  std::uint32_t channel;
  std::uint32_t request;
  std::int32_t value;
  std::uint32_t length;
};
// Little-endian, as both ends are x86; no padding.
static_assert(sizeof(FrameHeader) == 20);

inline constexpr std::uint32_t kMaxWrite = 64U * 1024U;
inline constexpr std::uint32_t kMaxRead = 64U * 1024U;
// Channels open at once on one link.
inline constexpr std::size_t kMaxChannels = 256;
// Reads and notifying polls waiting at once on one link.
inline constexpr std::size_t kMaxWaiting = 1024;

// Whether a request of `kind` reads, waiting or not: its value is the
// bytes wanted, and its answer carries them.
inline constexpr bool is_read(std::uint8_t kind) { return kind == kRead || kind == kReadNow; }

inline constexpr std::int32_t kPollNotify = 1;
inline constexpr std::int32_t kPollReadable = 1;

inline constexpr const char* kPortName = "orvane.pipe";

}  // namespace pipe_link
