#include "vm/guest/link/pipe_link_client.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vm/guest/link/failure.h"

namespace guest_link::pipe_client {

namespace {

using pipe_link::FrameHeader;

// What the host sends: answers, of at most one read's bytes, and readable
// notices, bare. Anything else is a host this guest cannot speak with.
std::string check_from_host(const FrameHeader& header) {
  if (header.reserved[0] != 0 || header.reserved[1] != 0 || header.reserved[2] != 0) {
    return "reserved bytes not zero";
  }
  if (header.kind == pipe_link::kAnswer) {
    return header.length <= pipe_link::kMaxRead ? "" : "an answer of " + std::to_string(header.length) + " bytes";
  }
  if (header.kind == pipe_link::kReadable) {
    return header.length == 0 ? "" : "a readable notice with a payload";
  }
  return "unknown kind " + std::to_string(header.kind);
}

// The size of `queues`' next frame: its next process's first.
std::size_t next_size(const UserQueues& queues) {
  return sizeof(FrameHeader) + queues.processes.at(queues.turns.front()).front().payload.size();
}

// Gives user `uid`'s next frame (its next process's first) to the port, or
// answers it here when it is the warm-up's; false when the window has no
// room for it. The process goes to the end of its user's turns while it
// has more queued; a user with nothing more is forgotten.
bool give_next(Client& client, uid_t uid) {
  UserQueues& queues = client.queues.at(uid);
  const pid_t pid = queues.turns.front();
  std::deque<Outgoing>& frames = queues.processes.at(pid);
  Outgoing& frame = frames.front();
  // (Process 0 is one the kernel could not name, never the local one.)
  if (client.local_process != 0 && pid == client.local_process) {
    client.local.push_back(frame.header);
  } else {
    const std::size_t size = sizeof(FrameHeader) + frame.payload.size();
    if (in_flight(client) + size > kWindow) {
      return false;  // its turn stays: answers make room
    }
    if (frame.bound != 0) {
      Ahead& ahead = uid == 0 ? client.root_ahead : client.user_ahead;
      const std::uint64_t before = client.given - frame.taken_then;
      ahead.most = std::max(ahead.most, before);
      ahead.past_bound += before > frame.bound ? 1 : 0;
    }
    client.given += size;
    // An interrupt's number is its read's: the read's answer ends both.
    if (frame.header.kind != pipe_link::kInterrupt) {
      client.ends[frame.header.request] = client.given;
    }
    queue_frame(client.port, frame.header, frame.payload);
  }
  const std::size_t bytes = frame.payload.size();
  queues.unsent -= bytes;
  client.unsent_total -= bytes;
  if (frame.keep) {
    client.kept[frame.header.request] = std::move(frame.payload);
  }
  frames.pop_front();
  queues.turns.pop_front();
  if (!frames.empty()) {
    queues.turns.push_back(pid);
  } else {
    queues.processes.erase(pid);
  }
  if (queues.processes.empty()) {
    client.queues.erase(uid);
  }
  return true;
}

// Frames to the port while the window has room: root's every other turn
// while root has any queued, and the other users' by deficit round robin,
// each visit adding kQuantum to what the user may send.
void feed_port(Client& client) {
  for (;;) {
    const bool root_has = client.queues.count(0) != 0;
    if (root_has && (client.roots_turn || client.turns.empty())) {
      if (!give_next(client, 0)) {
        return;
      }
      client.roots_turn = false;
      continue;
    }
    if (client.turns.empty()) {
      return;
    }
    const uid_t uid = client.turns.front();
    UserQueues& queues = client.queues.at(uid);
    if (!queues.visiting) {
      // A visit begins only when its frame could go: no credit piles up
      // while answers are awaited.
      if (in_flight(client) + next_size(queues) > kWindow) {
        return;
      }
      queues.visiting = true;
      queues.sent = false;
      queues.deficit += kQuantum;
    }
    if (const std::size_t size = next_size(queues); size <= queues.deficit) {
      if (!give_next(client, uid)) {
        return;
      }
      if (client.queues.count(uid) != 0) {
        queues.deficit -= size;
        queues.sent = true;
        continue;
      }
      client.turns.pop_front();  // nothing more queued: its deficit goes with it
      client.roots_turn = true;
    } else {
      // Its visit ends; what it could not send waits for its next.
      queues.visiting = false;
      client.roots_turn = queues.sent;
      client.turns.pop_front();
      client.turns.push_back(uid);
    }
  }
}

// One whole frame from the host (or the local answers), to the device server.
void take_frame(Client& client, const link_frame::Frame<FrameHeader>& frame) {
  if (frame.status == link_frame::Status::kBroken) {
    fail_with("a frame from the host out of the pipe link's protocol", frame.wrong);
  }
  if (frame.header.kind == pipe_link::kAnswer) {
    // The host has taken this request's frame, and every frame before it.
    if (const auto end = client.ends.find(frame.header.request); end != client.ends.end()) {
      client.taken = std::max(client.taken, end->second);
      client.ends.erase(end);
    }
    client.up.answer(client.up.context, frame.header, frame.payload);
  } else {
    client.up.readable(client.up.context, frame.header.channel, frame.header.request);
  }
}

void take_frames(Client& client) {
  for (;;) {
    const auto frame = client.answers.next<FrameHeader>(pipe_link::kMaxRead, check_from_host);
    if (frame.status == link_frame::Status::kNeedMore) {
      return;
    }
    take_frame(client, frame);
    client.answers.drop(frame.size);
  }
}

// The answers the host would give to the local owner's requests: a new
// channel (0), a write taken whole, a read at the channel's end, a poll
// readable; read back as the host's frames are.
void answer_local(Client& client) {
  std::vector<FrameHeader> asked;
  asked.swap(client.local);
  for (const FrameHeader& request : asked) {
    if (request.kind == pipe_link::kInterrupt) {
      continue;
    }
    // Its one channel released, the warm-up is over: a later process that
    // gets its number goes to the host like any other.
    if (request.kind == pipe_link::kRelease) {
      client.local_process = 0;
    }
    std::int32_t value = 0;
    if (request.kind == pipe_link::kWrite) {
      value = static_cast<std::int32_t>(request.length);
    } else if (request.kind == pipe_link::kPoll) {
      value = pipe_link::kPollReadable;
    }
    const FrameHeader answer{pipe_link::kAnswer, {}, request.channel, request.request, value, 0};
    const std::span<const char> bytes(reinterpret_cast<const char*>(&answer), sizeof(answer));
    take_frame(client, link_frame::next_frame<FrameHeader>(bytes, pipe_link::kMaxRead, check_from_host));
  }
}

}  // namespace

void open(Client& client, const char* path) { open_port(client.port, path, "the pipe port"); }

void send(Client& client, Caller caller, const FrameHeader& header, std::span<const char> payload, bool keep) {
  UserQueues& queues = client.queues[caller.user];
  std::deque<Outgoing>& frames = queues.processes[caller.process];
  std::uint64_t bound = 0;
  if (caller.user == 0 && frames.empty()) {
    bound = root_bound(queues.turns.size());
  } else if (caller.user != 0 && queues.turns.empty() && payload.size() + sizeof(FrameHeader) <= kQuantum) {
    bound = user_bound(client.turns.size());
  }
  if (caller.user != 0 && queues.turns.empty()) {
    client.turns.push_back(caller.user);
  }
  if (frames.empty()) {
    queues.turns.push_back(caller.process);
  }
  frames.push_back(Outgoing{header, std::vector<char>(payload.begin(), payload.end()), client.taken, bound, keep});
  queues.unsent += payload.size();
  client.unsent_total += payload.size();
  feed_port(client);
}

namespace {

// Takes the queued frame of `caller` with number `request`, an interrupt
// or not as `interrupt` says, out of its queue; false when none waits.
bool take_back(Client& client, Caller caller, std::uint32_t request, bool interrupt) {
  const auto user = client.queues.find(caller.user);
  if (user == client.queues.end()) {
    return false;
  }
  const auto process = user->second.processes.find(caller.process);
  if (process == user->second.processes.end()) {
    return false;
  }
  std::deque<Outgoing>& queue = process->second;
  const auto found = std::find_if(queue.begin(), queue.end(), [request, interrupt](const Outgoing& frame) {
    return frame.header.request == request && (frame.header.kind == pipe_link::kInterrupt) == interrupt;
  });
  if (found == queue.end()) {
    return false;
  }
  user->second.unsent -= found->payload.size();
  client.unsent_total -= found->payload.size();
  queue.erase(found);
  if (queue.empty()) {
    user->second.processes.erase(process);
    std::erase(user->second.turns, caller.process);
  }
  if (user->second.processes.empty()) {
    std::erase(client.turns, caller.user);
    client.queues.erase(user);
  }
  return true;
}

}  // namespace

bool withdraw(Client& client, Caller caller, std::uint32_t request) {
  return take_back(client, caller, request, false);
}

void withdraw_interrupt(Client& client, Caller caller, std::uint32_t request) {
  (void)take_back(client, caller, request, true);
}

std::vector<char> take_sent(Client& client, std::uint32_t request) {
  std::vector<char> bytes;
  if (const auto found = client.kept.find(request); found != client.kept.end()) {
    bytes = std::move(found->second);
    client.kept.erase(found);
  }
  return bytes;
}

std::size_t unsent(const Client& client, uid_t user) {
  const auto found = client.queues.find(user);
  return found != client.queues.end() ? found->second.unsent : 0;
}

void polled(Client& client, short revents, long now) {
  const bool was_ended = client.port.ended;
  const bool readable = port_polled(client.port, revents, now);
  if (client.port.ended && !was_ended) {
    client.queues.clear();
    client.turns.clear();
    client.roots_turn = false;
    client.unsent_total = 0;
    client.ends.clear();
    client.kept.clear();
    client.taken = client.given;
    client.up.ended(client.up.context);
    return;
  }
  if (readable) {
    const int fd = client.port.fd;
    const ssize_t n = client.answers.fill([fd](char* at, std::size_t room) { return read(fd, at, room); });
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      fail(client.port.name);
    }
    take_frames(client);
  }
  answer_local(client);
  feed_port(client);
}

}  // namespace guest_link::pipe_client
