#include "vm/guest_link/pipe_link_client.h"

#include <deque>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "vm/guest_link/pipe_device.h"
#include "vm/guest_link/port.h"
#include "wire/link_frame.h"

namespace guest_link::pipe_client {

namespace {

using pipe_link::FrameHeader;

struct Outgoing {
  FrameHeader header;
  std::vector<char> payload;
};

Port s_port;
link_frame::FrameBuffer<sizeof(FrameHeader) + pipe_link::kMaxRead> s_answers;
std::map<pid_t, std::deque<Outgoing>> s_queues;
pid_t s_last_served = 0;
std::size_t s_unsent_total = 0;
pid_t s_local_owner = 0;
std::vector<FrameHeader> s_local;  // its requests, to answer on the loop's turn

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

// The processes' queues in turn, one frame each, while the port has room.
void feed_port() {
  while (port_has_room(s_port) && !s_queues.empty()) {
    auto next = s_queues.upper_bound(s_last_served);
    if (next == s_queues.end()) {
      next = s_queues.begin();
    }
    Outgoing& frame = next->second.front();
    // (Owner 0 is a process the kernel could not name, never the local one.)
    if (s_local_owner != 0 && next->first == s_local_owner) {
      s_local.push_back(frame.header);
    } else {
      queue_frame(s_port, frame.header, frame.payload);
    }
    s_unsent_total -= frame.payload.size();
    s_last_served = next->first;
    next->second.pop_front();
    if (next->second.empty()) {
      s_queues.erase(next);
    }
  }
}

// One whole frame from the host (or the local answers), to the device server.
void take_frame(const link_frame::Frame<FrameHeader>& frame) {
  if (frame.status == link_frame::Status::kBroken) {
    fail_with("a frame from the host out of the pipe link's protocol", frame.wrong);
  }
  if (frame.header.kind == pipe_link::kAnswer) {
    device::answered(frame.header, frame.payload);
  } else {
    device::readable(frame.header.channel, frame.header.request);
  }
}

void take_frames() {
  for (;;) {
    const auto frame = s_answers.next<FrameHeader>(pipe_link::kMaxRead, check_from_host);
    if (frame.status == link_frame::Status::kNeedMore) {
      return;
    }
    take_frame(frame);
    s_answers.drop(frame.size);
  }
}

// The answers the host would give to the local owner's requests: a new
// channel (0), a write taken whole, a read at the channel's end, a poll
// readable; read back as the host's frames are.
void answer_local() {
  std::vector<FrameHeader> asked;
  asked.swap(s_local);
  for (const FrameHeader& request : asked) {
    if (request.kind == pipe_link::kInterrupt) {
      continue;
    }
    // Its one channel released, the warm-up is over: a later process that
    // gets its number goes to the host like any other.
    if (request.kind == pipe_link::kRelease) {
      s_local_owner = 0;
    }
    std::int32_t value = 0;
    if (request.kind == pipe_link::kWrite) {
      value = static_cast<std::int32_t>(request.length);
    } else if (request.kind == pipe_link::kPoll) {
      value = pipe_link::kPollReadable;
    }
    const FrameHeader answer{pipe_link::kAnswer, {}, request.channel, request.request, value, 0};
    const std::span<const char> bytes(reinterpret_cast<const char*>(&answer), sizeof(answer));
    take_frame(link_frame::next_frame<FrameHeader>(bytes, pipe_link::kMaxRead, check_from_host));
  }
}

}  // namespace

void open(const char* path) { open_port(s_port, path, "the pipe port"); }

void answer_locally(pid_t owner) { s_local_owner = owner; }

void send(pid_t owner, const FrameHeader& header, std::span<const char> payload) {
  s_queues[owner].push_back(Outgoing{header, std::vector<char>(payload.begin(), payload.end())});
  s_unsent_total += payload.size();
  feed_port();
}

bool withdraw(pid_t owner, std::uint32_t request) {
  const auto queue = s_queues.find(owner);
  if (queue == s_queues.end()) {
    return false;
  }
  for (auto it = queue->second.begin(); it != queue->second.end(); ++it) {
    if (it->header.request == request && it->header.kind != pipe_link::kInterrupt) {
      s_unsent_total -= it->payload.size();
      queue->second.erase(it);
      if (queue->second.empty()) {
        s_queues.erase(queue);
      }
      return true;
    }
  }
  return false;
}

std::size_t unsent(pid_t owner) {
  const auto queue = s_queues.find(owner);
  if (queue == s_queues.end()) {
    return 0;
  }
  return std::accumulate(queue->second.begin(), queue->second.end(), std::size_t{0},
                         [](std::size_t bytes, const Outgoing& frame) { return bytes + frame.payload.size(); });
}

std::size_t unsent_total() { return s_unsent_total; }

bool ended() { return s_port.ended; }

bool awaits_host() { return port_awaits_host(s_port); }

pollfd poll_entry(long now) { return port_poll(s_port, now); }

void polled(short revents, long now) {
  const bool was_ended = s_port.ended;
  const bool readable = port_polled(s_port, revents, now);
  if (s_port.ended && !was_ended) {
    s_queues.clear();
    s_unsent_total = 0;
    device::link_ended();
    return;
  }
  if (readable) {
    const ssize_t n = s_answers.fill(s_port.fd);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      fail(s_port.name);
    }
    take_frames();
  }
  answer_local();
  feed_port();
}

}  // namespace guest_link::pipe_client
