// What each user of the guest's pipe device holds of one link, counted
// against the limits of limits.h: its channels, its reads and polls at the
// host, and its blocking requests waiting in the guest. (Its write bytes
// queued are the pipe link's client's to count.) A user is charged as
// callers.h says; its share lives as long as it holds anything.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>

#include "vm/guest/link/limits.h"
#include "vm/guest/link/pipe_link_client.h"

namespace guest_link::device {

struct Share {
  std::size_t channels = 0;  // open, or being opened
  std::size_t at_host = 0;   // reads and polls sent, and notifying polls the host holds
  std::size_t waiting = 0;   // blocking requests held in the guest for room
};
using Shares = std::map<uid_t, Share>;

// Whether `user` may take one more of what `what` counts, by `limit`.
bool may_take(const Shares& shares, uid_t user, std::size_t Share::*what, const Limit& limit);
// Whether `user` may queue `bytes` more write bytes on `link`.
bool may_queue(const pipe_client::Client& link, uid_t user, std::size_t bytes);
// Takes one, or gives one back; a user who holds nothing more is forgotten.
void take(Shares& shares, uid_t user, std::size_t Share::*what);
void give_back(Shares& shares, uid_t user, std::size_t Share::*what);

}  // namespace guest_link::device
