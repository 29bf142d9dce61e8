#include "vm/guest/link/device_shares.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace guest_link::device {

namespace {

std::size_t held(const Shares& shares, uid_t user, std::size_t Share::*what) {
  const auto found = shares.find(user);
  return found != shares.end() ? found->second.*what : 0;
}

// What users other than root hold in all, of `what`.
std::size_t unprivileged(const Shares& shares, std::size_t Share::*what) {
  std::size_t total = 0;
  for (const auto& [user, share] : shares) {
    total += user != 0 ? share.*what : 0;
  }
  return total;
}

// Whether `user`, holding `mine` of something of which the users other
// than root hold `others` in all, may take one more: within its share,
// and for a user other than root, short of root's reserve and, once it
// holds kFew, of the room kept for users who hold fewer.
bool may_take(uid_t user, std::size_t mine, std::size_t others, std::size_t share, std::size_t bound,
              std::size_t reserve, std::size_t kept) {
  return mine < share && (user == 0 || others < bound - reserve - (mine < kFew ? 0 : kept));
}

// The process (thread group) a request's thread belongs to, from its
// status; the thread itself where that cannot be read.
pid_t process_of(pid_t thread) {
  std::array<char, 40> path{};
  (void)std::snprintf(path.data(), path.size(), "/proc/%d/status", static_cast<int>(thread));
  const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return thread;
  }
  std::array<char, 1024> status{};
  const ssize_t n = read(fd, status.data(), status.size() - 1);
  (void)close(fd);
  const char* line = n > 0 ? std::strstr(status.data(), "\nTgid:") : nullptr;
  const long tgid = line != nullptr ? std::strtol(line + 6, nullptr, 10) : 0;
  return tgid > 0 ? static_cast<pid_t>(tgid) : thread;
}

void forget_if_empty(Shares& shares, uid_t user) {
  const auto found = shares.find(user);
  if (found != shares.end() && found->second.channels == 0 && found->second.waiting == 0) {
    shares.erase(found);
  }
}

void give_back(Shares& shares, uid_t user, std::size_t Share::*what) {
  if (const auto found = shares.find(user); found != shares.end() && found->second.*what > 0) {
    --(found->second.*what);
  }
  forget_if_empty(shares, user);
}

}  // namespace

// Who made a request: its process and user. A request the kernel makes
// itself names no process (pid 0, uid 0): it is charged to `opener`, the
// channel's, as a release always is.
Caller caller_of(fuse_req_t req, Caller opener) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return ctx->pid != 0 ? Caller{process_of(ctx->pid), ctx->uid} : opener;
}

bool may_open(const Shares& shares, uid_t user) {
  return may_take(user, held(shares, user, &Share::channels), unprivileged(shares, &Share::channels), kChannelShare,
                  pipe_link::kMaxChannels, kChannelReserve, kChannelKept);
}

bool may_wait(const Shares& shares, uid_t user) {
  return may_take(user, held(shares, user, &Share::waiting), unprivileged(shares, &Share::waiting), kWaitingShare,
                  pipe_link::kMaxWaiting, kWaitingReserve, kWaitingKept);
}

bool may_queue(const pipe_client::Client& link, uid_t user, std::size_t bytes) {
  const std::size_t mine = pipe_client::unsent(link, user);
  if (mine + bytes > kUnsentShare) {
    return false;
  }
  if (user == 0) {
    return pipe_client::unsent_total(link) + bytes <= kUnsentBound;
  }
  // Every user's but root's.
  const std::size_t others = pipe_client::unsent_total(link) - pipe_client::unsent(link, 0);
  const std::size_t bound = kUnsentBound - kUnsentReserve - (mine == 0 ? 0 : kUnsentKept);
  return others + bytes <= bound;
}

void give_back_channel(Shares& shares, uid_t user) { give_back(shares, user, &Share::channels); }

void give_back_waiting(Shares& shares, uid_t user) { give_back(shares, user, &Share::waiting); }

}  // namespace guest_link::device
