#include "vm/guest/link/shares.h"

namespace guest_link::device {

bool may_take(const Shares& shares, uid_t user, std::size_t Share::*what, const Limit& limit) {
  std::size_t mine = 0;
  std::size_t total = 0;
  std::size_t roots = 0;
  for (const auto& [holder, share] : shares) {
    total += share.*what;
    mine += holder == user ? share.*what : 0;
    roots += holder == 0 ? share.*what : 0;
  }
  return guest_link::may_take(limit, user, mine, total, roots);
}

bool may_queue(const pipe_client::Client& link, uid_t user, std::size_t bytes) {
  return guest_link::may_take(kQueued, user, pipe_client::unsent(link, user), pipe_client::unsent_total(link),
                              pipe_client::unsent(link, 0), bytes);
}

void take(Shares& shares, uid_t user, std::size_t Share::*what) { ++(shares[user].*what); }

void give_back(Shares& shares, uid_t user, std::size_t Share::*what) {
  const auto found = shares.find(user);
  if (found == shares.end()) {
    return;
  }
  Share& share = found->second;
  if (share.*what > 0) {
    --(share.*what);
  }
  if (share.channels == 0 && share.at_host == 0 && share.waiting == 0) {
    shares.erase(found);
  }
}

}  // namespace guest_link::device
