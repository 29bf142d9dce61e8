// Every bound of one link that the guest's users share, and the one rule
// that shares each out: no user, with any number of processes, takes what
// another needs, and root's daemons (seedwell, the power service) always
// find their part. docs/machine.md's table is printed from this one
// (orvane-link-limits), and a test holds the two the same.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>

#include "wire/pipe_link_protocol.h"
#include "wire/qemud_link_protocol.h"

namespace guest_link {

// One bound and its partition, in units of `unit`: each user (root too)
// holds at most `share`; the users other than root together stop at
// `bound - reserve`, root's reserve; and a user who holds `few` or more
// stops `kept` sooner, the room kept for users who hold fewer.
struct Limit {
  const char* what;
  const char* unit;
  std::size_t bound;
  std::size_t share;
  std::size_t reserve;
  std::size_t kept;
  std::size_t few;
};

// The most one write request carries: the kernel splits larger writes.
// Smaller than the pipe link's largest write, so that the bytes a
// blocking write holds while it waits stay small.
inline constexpr std::size_t kDeviceMaxWrite = 16U * 1024U;
static_assert(kDeviceMaxWrite <= pipe_link::kMaxWrite);

// Channels open at the host, and being opened: the host's own bound.
inline constexpr Limit kChannels{"channels open at the host", "channels", pipe_link::kMaxChannels, 48, 32, 32, 4};
// Reads and polls sent to the host and not yet answered, and the notifying
// polls the host holds: the host's bound of waiting reads and polls.
inline constexpr Limit kAtHost{"reads and polls at the host", "requests", pipe_link::kMaxWaiting, 64, 64, 64, 4};
// Write bytes queued in the guest for the pipe port.
inline constexpr Limit kQueued{"write bytes queued for the port",
                               "bytes",
                               256U * kDeviceMaxWrite,
                               16U * kDeviceMaxWrite,
                               16U * kDeviceMaxWrite,
                               64U * kDeviceMaxWrite,
                               1};
// Blocking requests held in the guest until their room frees; a write
// among them holds its bytes, at most kDeviceMaxWrite.
inline constexpr Limit kWaiting{"blocking requests waiting in the guest", "requests", 1024, 64, 64, 64, 4};
// Connections of the qemud socket open at the host.
inline constexpr Limit kQemud{"qemud connections", "connections", qemud_link::kMaxConnections, 12, 8, 8, 2};

inline constexpr std::array kLimits{kChannels, kAtHost, kQueued, kWaiting, kQemud};

// Whether `user`, holding `mine`, may take `amount` more of `limit`, when
// all users together hold `total` and root holds `roots`.
constexpr bool may_take(const Limit& limit, uid_t user, std::size_t mine, std::size_t total, std::size_t roots,
                        std::size_t amount = 1) {
  if (mine + amount > limit.share || total + amount > limit.bound) {
    return false;
  }
  const std::size_t room = limit.bound - limit.reserve - (mine < limit.few ? 0 : limit.kept);
  return user == 0 || total - roots + amount <= room;
}

// Four users at their share leave a newcomer its first few, and the
// reserve and kept room fit in each bound.
constexpr bool leaves_room(const Limit& limit, std::size_t users) {
  return users * limit.share + limit.kept + limit.reserve <= limit.bound && limit.reserve <= limit.share;
}
static_assert(leaves_room(kChannels, 4) && leaves_room(kQemud, 4) && leaves_room(kAtHost, 14) &&
              leaves_room(kQueued, 11) && leaves_room(kWaiting, 14));
// The host's bound of waiting reads and polls is never passed: the guest
// counts every one the host may be holding.
static_assert(kAtHost.bound <= pipe_link::kMaxWaiting && kChannels.bound <= pipe_link::kMaxChannels);

}  // namespace guest_link
