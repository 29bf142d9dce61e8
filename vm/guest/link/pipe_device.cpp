#include "vm/guest/link/pipe_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vm/guest/link/callers.h"
#include "vm/guest/link/failure.h"
#include "vm/guest/link/port.h"
#include "vm/guest/link/warm_up.h"

namespace guest_link::device {

namespace {

using pipe_link::FrameHeader;

// The kernel's requests taken per turn of the loop, so that the ports and
// the qemud clients are served between them.
constexpr int kRequestsPerTurn = 64;

Device& device_of(fuse_req_t req) { return *static_cast<Device*>(fuse_req_userdata(req)); }

// A reply checked: "no such request" is a request interrupted meanwhile,
// whose caller has gone; any other refusal of the kernel's is a server
// gone wrong, and ends the program.
int check_reply(int result) {
  if (result != 0 && result != -ENOENT) {
    fail_with("reply to the kernel", std::strerror(-result));
  }
  return result;
}

// Whether a request of `kind` with `value` counts at the host: a read, and
// a poll that asks to be told (a plain poll is answered at once).
bool counts_at_host(pipe_link::Kind kind, std::uint32_t value) {
  return pipe_link::is_read(kind) || (kind == pipe_link::kPoll && value == pipe_link::kPollNotify);
}

// A request number that no waiting request and no notifying poll the host
// holds has.
std::uint32_t fresh_request(Device& device) {
  for (;;) {
    const std::uint32_t request = ++device.last_request;
    const bool in_use = request == 0 || device.waiting.count(request) != 0 ||
                        std::any_of(device.host_polls.begin(), device.host_polls.end(),
                                    [request](const auto& held) { return held.second.request == request; });
    if (!in_use) {
      return request;
    }
  }
}

void forget_notify(Device& device, std::uint32_t channel) {
  if (const auto found = device.notify.find(channel); found != device.notify.end()) {
    fuse_pollhandle_destroy(found->second.handle);
    device.notify.erase(found);
  }
}

// The host no longer holds channel `channel`'s notifying poll: its poller's
// place at the host is given back.
void host_poll_gone(Device& device, std::uint32_t channel) {
  if (const auto found = device.host_polls.find(channel); found != device.host_polls.end()) {
    give_back(device.shares, found->second.poller, &Share::at_host);
    device.host_polls.erase(found);
  }
}

// Whether a write of `user`'s of `bytes` would be taken now: none of its
// writes waits, and its share has room.
bool write_room(const Device& device, uid_t user, std::size_t bytes);

// A request's answer when the link has ended.
void answer_ended(fuse_req_t req, pipe_link::Kind kind) {
  switch (kind) {
    case pipe_link::kOpen:
      (void)check_reply(fuse_reply_err(req, ENODEV));
      return;
    case pipe_link::kPoll:
      (void)check_reply(fuse_reply_poll(req, POLLERR | POLLHUP));
      return;
    case pipe_link::kRelease:
      (void)check_reply(fuse_reply_err(req, 0));
      return;
    default:
      (void)check_reply(fuse_reply_err(req, EIO));
      return;
  }
}

void on_interrupt(fuse_req_t req, void* data) {
  // Called while libfuse holds the request: it is seen to once the
  // interrupt has been taken.
  static_cast<Device*>(data)->interrupted.push_back(req);
}

// Sends request `kind` of `req` (null: the server's own) on to the host,
// with `handle` a poll's that asks to be told. Requests the kernel makes
// for no caller, releases among them, take no interrupt: they always go.
void send_request(Device& device, fuse_req_t req, Caller caller, pipe_link::Kind kind, std::uint32_t channel,
                  std::int32_t value, std::span<const char> payload = {}, fuse_pollhandle* handle = nullptr,
                  bool blocking_write = false) {
  if (counts_at_host(kind, static_cast<std::uint32_t>(value))) {
    take(device.shares, caller.user, &Share::at_host);
  }
  const std::uint32_t request = fresh_request(device);
  const auto size = static_cast<std::uint32_t>(kind == pipe_link::kPoll   ? value
                                               : pipe_link::is_read(kind) ? value
                                                                          : payload.size());
  device.waiting[request] = Waiting{req, kind, channel, caller, size};
  if (handle != nullptr) {
    forget_notify(device, channel);  // a later poll replaces it
    device.notify[channel] = Notify{request, handle, caller.user};
  }
  pipe_client::send(device.link, caller,
                    FrameHeader{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())}, payload,
                    blocking_write);
  if (req != nullptr && kind != pipe_link::kRelease && !callerless(req)) {
    fuse_req_interrupt_func(req, on_interrupt, &device);
  }
}

// Who `req` is queued as: its process only where the frame will wait in a
// queue, whose turns go by process; a frame that goes to the port at once
// takes no turn, and its thread is looked up no further.
Caller queued_as(const Device& device, fuse_req_t req, Caller opener, std::size_t bytes) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  if (ctx->pid != 0 && pipe_client::goes_at_once(device.link, sizeof(FrameHeader) + bytes)) {
    return Caller{ctx->pid, ctx->uid};
  }
  return caller_of(req, opener);
}

// What a parked request waits for: room at the host, or in the port's queue.
bool waits_for_host(pipe_link::Kind kind) { return kind != pipe_link::kWrite; }

bool has_parked(const Device& device, uid_t user, bool for_host) {
  const auto found = device.parked.find(user);
  return found != device.parked.end() &&
         std::any_of(found->second.begin(), found->second.end(),
                     [for_host](const Parked& parked) { return waits_for_host(parked.kind) == for_host; });
}

bool fits(const Device& device, uid_t user, pipe_link::Kind kind, std::size_t bytes) {
  return kind == pipe_link::kWrite ? may_queue(device.link, user, bytes)
                                   : may_take(device.shares, user, &Share::at_host, kAtHost);
}

bool write_room(const Device& device, uid_t user, std::size_t bytes) {
  return !has_parked(device, user, false) && may_queue(device.link, user, bytes);
}

// Whether `user` may leave one more read or poll waiting at the host now.
bool host_room(const Device& device, uid_t user) {
  return !has_parked(device, user, true) && may_take(device.shares, user, &Share::at_host, kAtHost);
}

// Asks the host for a read or write of `req` on an open channel: sent at
// once when its user has room and nothing of the same room waits before
// it; else refused (EAGAIN) on an O_NONBLOCK descriptor, or waits in the
// guest for room (ENOBUFS past the user's share of those).
void ask(Device& device, fuse_req_t req, Caller opener, pipe_link::Kind kind, std::uint32_t channel, std::int32_t value,
         bool nonblocking, std::span<const char> payload = {}) {
  if (pipe_client::ended(device.link)) {
    answer_ended(req, kind);
    return;
  }
  // Decided from the request's user, before its process is looked up.
  const uid_t user = user_of(req, opener);
  if (!has_parked(device, user, waits_for_host(kind)) && fits(device, user, kind, payload.size())) {
    send_request(device, req, queued_as(device, req, opener, payload.size()), kind, channel, value, payload, nullptr,
                 kind == pipe_link::kWrite && !nonblocking);
    return;
  }
  const bool room_to_wait = !nonblocking && may_take(device.shares, user, &Share::waiting, kWaiting);
  if (!room_to_wait) {
    (void)check_reply(fuse_reply_err(req, nonblocking ? EAGAIN : ENOBUFS));
    return;
  }
  take(device.shares, user, &Share::waiting);
  auto& parked = device.parked[user];
  if (parked.empty()) {
    device.parked_turns.push_back(user);
  }
  parked.push_back(
      Parked{req, kind, channel, caller_of(req, opener), value, std::vector<char>(payload.begin(), payload.end())});
  fuse_req_interrupt_func(req, on_interrupt, &device);
}

// Sends on the parked requests that now have room: one of each user's a
// round, its first of each room that fits, while any goes; then tells the
// pollers whose room to write has freed.
void serve_waiting(Device& device) {
  for (bool moved = true; moved && !pipe_client::ended(device.link);) {
    moved = false;
    for (std::size_t i = device.parked_turns.size(); i > 0; --i) {
      const uid_t user = device.parked_turns.front();
      device.parked_turns.pop_front();
      std::deque<Parked>& parked = device.parked.at(user);
      bool host_blocked = false;
      bool queue_blocked = false;
      for (auto it = parked.begin(); it != parked.end(); ++it) {
        bool& blocked = waits_for_host(it->kind) ? host_blocked : queue_blocked;
        if (blocked) {
          continue;
        }
        if (!fits(device, user, it->kind, it->payload.size())) {
          blocked = true;
          continue;
        }
        Parked going = std::move(*it);
        parked.erase(it);
        give_back(device.shares, user, &Share::waiting);
        send_request(device, going.req, going.caller, going.kind, going.channel, going.value, going.payload, nullptr,
                     going.kind == pipe_link::kWrite);
        moved = true;
        break;
      }
      if (parked.empty()) {
        device.parked.erase(user);
      } else {
        device.parked_turns.push_back(user);
      }
    }
  }
  for (auto it = device.notify.begin(); it != device.notify.end();) {
    const uid_t poller = it->second.poller;
    if ((it->second.wants_room && write_room(device, poller, kPollOutBytes)) ||
        (it->second.wants_host && host_room(device, poller))) {
      (void)check_reply(fuse_lowlevel_notify_poll(it->second.handle));
      fuse_pollhandle_destroy(it->second.handle);
      it = device.notify.erase(it);
    } else {
      ++it;
    }
  }
}

// The open channel a request names, and its opener; none, with the
// request answered as one on no channel is (a poll's handle freed), when
// the channel is not open.
struct Named {
  std::uint32_t channel;
  Caller opener;
};
std::optional<Named> open_channel(const Device& device, fuse_req_t req, const fuse_file_info* fi, pipe_link::Kind kind,
                                  fuse_pollhandle* handle = nullptr) {
  const auto channel = static_cast<std::uint32_t>(fi->fh);
  if (const auto found = device.channels.find(channel); found != device.channels.end()) {
    return Named{channel, found->second};
  }
  if (kind == pipe_link::kPoll) {
    if (handle != nullptr) {
      fuse_pollhandle_destroy(handle);
    }
    (void)check_reply(fuse_reply_poll(req, POLLERR | POLLNVAL));
  } else {
    // A release of a channel the device no longer holds has nothing to give back.
    (void)check_reply(fuse_reply_err(req, kind == pipe_link::kRelease ? 0 : EBADF));
  }
  return std::nullopt;
}

// --- The kernel's requests ----------------------------------------------------

void on_init(void* /*userdata*/, fuse_conn_info* conn) { conn->max_write = kDeviceMaxWrite; }

void on_open(fuse_req_t req, fuse_file_info* /*fi*/) {
  Device& device = device_of(req);
  if (pipe_client::ended(device.link)) {
    answer_ended(req, pipe_link::kOpen);
    return;
  }
  // An open always has its caller; one the kernel could not name is
  // process 0's, never the warm-up's.
  const uid_t user = fuse_req_ctx(req)->uid;
  if (!may_take(device.shares, user, &Share::channels, kChannels)) {
    (void)check_reply(fuse_reply_err(req, EMFILE));
    return;
  }
  take(device.shares, user, &Share::channels);
  send_request(device, req, queued_as(device, req, Caller{0, user}, 0), pipe_link::kOpen, 0, 0);
}

void on_read(fuse_req_t req, size_t size, off_t /*off*/, fuse_file_info* fi) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kRead);
  if (!named) {
    return;
  }
  // A larger buffer is given at most one pipe-link read's bytes.
  const auto wanted = static_cast<std::uint32_t>(std::min<size_t>(size, pipe_link::kMaxRead));
  if (wanted == 0) {
    (void)check_reply(fuse_reply_buf(req, nullptr, 0));
    return;
  }
  // A non-blocking read may not wait: the host answers it at once.
  const bool nonblocking = (fi->flags & O_NONBLOCK) != 0;
  ask(device, req, named->opener, nonblocking ? pipe_link::kReadNow : pipe_link::kRead, named->channel,
      static_cast<std::int32_t>(wanted), nonblocking);
}

void on_write(fuse_req_t req, const char* buf, size_t size, off_t /*off*/, fuse_file_info* fi) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kWrite);
  if (!named) {
    return;
  }
  const std::size_t taken = std::min<std::size_t>(size, kDeviceMaxWrite);
  if (taken == 0) {
    (void)check_reply(fuse_reply_write(req, 0));
    return;
  }
  ask(device, req, named->opener, pipe_link::kWrite, named->channel, 0, (fi->flags & O_NONBLOCK) != 0,
      std::span<const char>(buf, taken));
}

void on_poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* handle) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kPoll, handle);
  if (!named) {
    return;
  }
  if (pipe_client::ended(device.link)) {
    if (handle != nullptr) {
      fuse_pollhandle_destroy(handle);
    }
    answer_ended(req, pipe_link::kPoll);
    return;
  }
  // A poll is never held: the kernel waits for its answer whatever the
  // poll's time-out. One that may not wait at the host asks it plainly, and
  // its poller is woken to poll again once it may.
  const bool held_there = handle != nullptr && host_room(device, user_of(req, named->opener));
  send_request(device, req, queued_as(device, req, named->opener, 0), pipe_link::kPoll, named->channel,
               held_there ? pipe_link::kPollNotify : 0, {}, handle);
  if (handle != nullptr && !held_there) {
    device.notify.at(named->channel).wants_host = true;
  }
}

void on_release(fuse_req_t req, fuse_file_info* fi) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kRelease);
  if (!named) {
    return;
  }
  // The kernel's own request, nobody's: the opener's channel is given back,
  // and the release goes in the opener's turn, whatever its shares.
  forget_notify(device, named->channel);
  device.channels.erase(named->channel);
  give_back(device.shares, named->opener.user, &Share::channels);
  if (pipe_client::ended(device.link)) {
    answer_ended(req, pipe_link::kRelease);
    return;
  }
  send_request(device, req, named->opener, pipe_link::kRelease, named->channel, 0);
}

// --- What the host sends ------------------------------------------------------

// A read took bytes from channel `channel`: the writes the host had no room
// for there go back to their users' waiting ones, first, to be sent again.
void room_on_channel(Device& device, std::uint32_t channel) {
  const auto found = device.unroomed.find(channel);
  if (found == device.unroomed.end()) {
    return;
  }
  for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
    auto& parked = device.parked[it->caller.user];
    if (parked.empty()) {
      device.parked_turns.push_back(it->caller.user);
    }
    parked.push_front(std::move(*it));
  }
  device.unroomed.erase(found);
}

// Answers with `error` the writes that wait for room on channel `channel`.
void answer_unroomed(Device& device, std::uint32_t channel, int error) {
  const auto found = device.unroomed.find(channel);
  if (found == device.unroomed.end()) {
    return;
  }
  for (const Parked& write : found->second) {
    give_back(device.shares, write.caller.user, &Share::waiting);
    (void)check_reply(fuse_reply_err(write.req, error));
  }
  device.unroomed.erase(found);
}

void on_poll_answer(Device& device, const Waiting& waiting, const FrameHeader& header) {
  // The host dropped the channel's earlier notifying poll when it took
  // this one, and holds this one when it found the channel not readable.
  host_poll_gone(device, waiting.channel);
  const bool notifying = waiting.size == static_cast<std::uint32_t>(pipe_link::kPollNotify);
  if (notifying && header.value == 0) {
    device.host_polls[waiting.channel] = HostPoll{header.request, waiting.caller.user};
  } else if (notifying) {
    give_back(device.shares, waiting.caller.user, &Share::at_host);
  }
  if (waiting.req == nullptr) {
    return;
  }
  const auto notify = device.notify.find(waiting.channel);
  const bool its_handle = notify != device.notify.end() && notify->second.request == header.request;
  if (header.value < 0) {
    // Refused: no notice will come for it.
    if (its_handle) {
      forget_notify(device, waiting.channel);
    }
    (void)check_reply(fuse_reply_poll(waiting.req, POLLERR));
    return;
  }
  const bool room = write_room(device, waiting.caller.user, kPollOutBytes);
  if (its_handle && !room) {
    notify->second.wants_room = true;
  }
  const unsigned revents = (room ? POLLOUT : 0U) | (header.value == pipe_link::kPollReadable ? POLLIN : 0U);
  (void)check_reply(fuse_reply_poll(waiting.req, revents));
}

void on_host_answer(Device& device, const FrameHeader& header, std::span<const char> payload) {
  const auto found = device.waiting.find(header.request);
  if (found == device.waiting.end()) {
    fail_with("an answer from the host", "request " + std::to_string(header.request) + " does not wait");
  }
  const Waiting waiting = found->second;
  // Channel 0 is the warm-up's, answered here, never the host's.
  const bool from_warm_up = waiting.caller.process == device.link.local_process && device.link.local_process != 0;
  const bool in_use = device.channels.count(header.channel) != 0;
  if (const std::string wrong = wrong_answer(waiting, header, payload.size(), from_warm_up, in_use); !wrong.empty()) {
    fail_with("an answer from the host", wrong);
  }
  device.waiting.erase(found);
  if (waiting.kind == pipe_link::kPoll) {
    on_poll_answer(device, waiting, header);
    return;
  }
  if (counts_at_host(waiting.kind, waiting.size)) {
    give_back(device.shares, waiting.caller.user, &Share::at_host);
  }
  if (waiting.kind == pipe_link::kRead) {
    pipe_client::withdraw_interrupt(device.link, waiting.caller, header.request);
  }
  if (waiting.kind == pipe_link::kRelease) {
    host_poll_gone(device, waiting.channel);
    answer_unroomed(device, waiting.channel, EBADF);
  }
  if (waiting.req == nullptr) {
    return;  // the server's own release
  }
  if (waiting.kind == pipe_link::kWrite) {
    std::vector<char> bytes = pipe_client::take_sent(device.link, header.request);
    // A blocking write the host has no room for on its channel waits for
    // the channel's reader to make room; its place counts as waiting.
    if (header.value == -EAGAIN && !bytes.empty()) {
      if (!may_take(device.shares, waiting.caller.user, &Share::waiting, kWaiting)) {
        (void)check_reply(fuse_reply_err(waiting.req, ENOBUFS));
        return;
      }
      take(device.shares, waiting.caller.user, &Share::waiting);
      device.unroomed[waiting.channel].push_back(
          Parked{waiting.req, pipe_link::kWrite, waiting.channel, waiting.caller, 0, std::move(bytes)});
      return;
    }
  }
  if (pipe_link::is_read(waiting.kind) && !payload.empty()) {
    room_on_channel(device, waiting.channel);
  }
  if (header.value < 0 && waiting.kind != pipe_link::kRelease) {
    if (waiting.kind == pipe_link::kOpen) {
      give_back(device.shares, waiting.caller.user, &Share::channels);
    }
    (void)check_reply(fuse_reply_err(waiting.req, -header.value));
    return;
  }
  switch (waiting.kind) {
    case pipe_link::kOpen: {
      fuse_file_info fi{};
      fi.fh = header.channel;
      device.channels[header.channel] = waiting.caller;
      if (check_reply(fuse_reply_open(waiting.req, &fi)) == -ENOENT) {
        // The opener was interrupted and is gone: no release will come.
        device.channels.erase(header.channel);
        give_back(device.shares, waiting.caller.user, &Share::channels);
        send_request(device, nullptr, waiting.caller, pipe_link::kRelease, header.channel, 0);
      }
      return;
    }
    case pipe_link::kRead:
    case pipe_link::kReadNow:
      (void)check_reply(fuse_reply_buf(waiting.req, payload.data(), payload.size()));
      return;
    case pipe_link::kWrite:
      (void)check_reply(fuse_reply_write(waiting.req, static_cast<std::size_t>(header.value)));
      return;
    default:
      (void)check_reply(fuse_reply_err(waiting.req, 0));
      return;
  }
}

void on_readable_notice(Device& device, std::uint32_t channel, std::uint32_t request) {
  if (const auto held = device.host_polls.find(channel);
      held != device.host_polls.end() && held->second.request == request) {
    host_poll_gone(device, channel);
  }
  // The channel's pollers are woken whichever of its polls the notice
  // names: the polls of two processes may reach the host in either order
  // (each goes in its own process's turn), and a woken poller polls again.
  const auto found = device.notify.find(channel);
  if (found == device.notify.end()) {
    return;  // released, or no poll waits to be told
  }
  (void)check_reply(fuse_lowlevel_notify_poll(found->second.handle));
  forget_notify(device, channel);
}

void on_link_end(Device& device) {
  // Waiting processes wake with an error, and pollers poll again, to the
  // same end.
  for (const auto& [request, waiting] : device.waiting) {
    if (waiting.req != nullptr) {
      answer_ended(waiting.req, waiting.kind);
    }
  }
  device.waiting.clear();
  for (auto& [user, parked] : device.parked) {
    for (const Parked& request : parked) {
      answer_ended(request.req, request.kind);
    }
  }
  device.parked.clear();
  device.parked_turns.clear();
  for (const auto& [channel, writes] : device.unroomed) {
    for (const Parked& write : writes) {
      answer_ended(write.req, write.kind);
    }
  }
  device.unroomed.clear();
  for (const auto& [channel, notify] : device.notify) {
    (void)check_reply(fuse_lowlevel_notify_poll(notify.handle));
    fuse_pollhandle_destroy(notify.handle);
  }
  device.notify.clear();
  device.host_polls.clear();
  for (auto it = device.shares.begin(); it != device.shares.end();) {
    it->second.at_host = 0;
    it->second.waiting = 0;
    it = it->second.channels == 0 ? device.shares.erase(it) : std::next(it);
  }
}

// The device's side of the pipe link's client's seam (pipe_client::Upcalls):
// the host's frames and the link's end, the device as their context.
void answer_up(void* context, const FrameHeader& header, std::span<const char> payload) {
  on_host_answer(*static_cast<Device*>(context), header, payload);
}
void readable_up(void* context, std::uint32_t channel, std::uint32_t request) {
  on_readable_notice(*static_cast<Device*>(context), channel, request);
}
void ended_up(void* context) { on_link_end(*static_cast<Device*>(context)); }

// Takes back interrupted request `found`, which has not gone to the host.
void take_back(Device& device, std::map<std::uint32_t, Waiting>::iterator found) {
  const std::uint32_t request = found->first;
  const Waiting waiting = found->second;
  device.waiting.erase(found);
  if (counts_at_host(waiting.kind, waiting.size)) {
    give_back(device.shares, waiting.caller.user, &Share::at_host);
  }
  if (waiting.kind == pipe_link::kOpen) {
    give_back(device.shares, waiting.caller.user, &Share::channels);
  }
  if (const auto notify = device.notify.find(waiting.channel);
      waiting.kind == pipe_link::kPoll && notify != device.notify.end() && notify->second.request == request) {
    forget_notify(device, waiting.channel);
  }
  (void)check_reply(fuse_reply_err(waiting.req, EINTR));
}

// Takes back interrupted request `req` if it is parked; false when it is not.
bool unpark(Device& device, fuse_req_t req) {
  for (auto& [user, parked] : device.parked) {
    const auto found =
        std::find_if(parked.begin(), parked.end(), [req](const Parked& request) { return request.req == req; });
    if (found == parked.end()) {
      continue;
    }
    parked.erase(found);
    give_back(device.shares, user, &Share::waiting);
    if (parked.empty()) {
      std::erase(device.parked_turns, user);
      device.parked.erase(user);
    }
    (void)check_reply(fuse_reply_err(req, EINTR));
    return true;
  }
  for (auto& [channel, writes] : device.unroomed) {
    const auto found =
        std::find_if(writes.begin(), writes.end(), [req](const Parked& request) { return request.req == req; });
    if (found != writes.end()) {
      give_back(device.shares, found->caller.user, &Share::waiting);
      writes.erase(found);
      (void)check_reply(fuse_reply_err(req, EINTR));
      return true;
    }
  }
  return false;
}

// libfuse's example keeps its table a constant in declaration order.
constexpr cuse_lowlevel_ops kOps{
    .init = on_init,
    .init_done = nullptr,
    .destroy = nullptr,
    .open = on_open,
    .read = on_read,
    .write = on_write,
    .flush = nullptr,
    .release = on_release,
    .fsync = nullptr,
    .ioctl = nullptr,
    .poll = on_poll,
};

}  // namespace

const cuse_lowlevel_ops& operations() { return kOps; }

// Interrupted requests: one parked or not yet sent is taken back and ends
// at once; a read that went to the host is ended there, whose answer
// finishes it. Other requests the host answers without waiting.
void finish_interrupted(Device& device) {
  for (fuse_req_t req : device.interrupted) {
    // The kernel interrupts only a request it still waits on, which libfuse
    // has not finished: one parked or waiting here.
    if (unpark(device, req)) {
      continue;
    }
    const auto found = std::find_if(device.waiting.begin(), device.waiting.end(),
                                    [req](const auto& waiting) { return waiting.second.req == req; });
    if (found == device.waiting.end()) {
      continue;
    }
    const std::uint32_t request = found->first;
    const Waiting waiting = found->second;
    if (pipe_client::withdraw(device.link, waiting.caller, request)) {
      take_back(device, found);
    } else if (waiting.kind == pipe_link::kRead) {
      pipe_client::send(device.link, waiting.caller,
                        FrameHeader{pipe_link::kInterrupt, {}, waiting.channel, request, 0, 0});
    }
  }
  device.interrupted.clear();
  serve_waiting(device);
}

void attach(Device& device) { device.link.up = pipe_client::Upcalls{answer_up, readable_up, ended_up, &device}; }

int start(Device& device, const char* name) {
  attach(device);
  std::array<char, 64> devname{};
  (void)std::snprintf(devname.data(), devname.size(), "DEVNAME=%s", name);
  const char* info[] = {devname.data()};
  cuse_info ci{};
  ci.dev_info_argc = 1;
  ci.dev_info_argv = info;
  // In the foreground, on one thread: the loop is main's. The setup opens
  // /dev/cuse, and its signal handlers end the session on SIGTERM, SIGINT
  // and SIGHUP.
  std::array<char*, 3> args{const_cast<char*>("orvane-guest-link"), const_cast<char*>("-f"), const_cast<char*>("-s")};
  int multithreaded = 0;
  device.session = cuse_lowlevel_setup(static_cast<int>(args.size()), args.data(), &ci, &kOps, &multithreaded, &device);
  if (device.session == nullptr) {
    errno = ENODEV;
    fail("make the pipe device through /dev/cuse");
  }
  const int fd = fuse_session_fd(device.session);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    fail("make /dev/cuse non-blocking");
  }
  warm_up(device.link, name);
  return fd;
}

bool take_kernel_requests(Device& device) {
  for (int i = 0; i < kRequestsPerTurn; ++i) {
    const int n = fuse_session_receive_buf(device.session, &device.buffer);
    if (n == -EAGAIN || n == -EINTR) {
      break;
    }
    if (n < 0) {
      fail_with("read /dev/cuse", std::strerror(-n));
    }
    if (n == 0 || fuse_session_exited(device.session) != 0) {
      return false;
    }
    fuse_session_process_buf(device.session, &device.buffer);
    finish_interrupted(device);
  }
  return fuse_session_exited(device.session) == 0;
}

void polled(Device& device, short revents, long now_ms) {
  pipe_client::polled(device.link, revents, now_ms);
  serve_waiting(device);
}

bool running(const Device& device) { return fuse_session_exited(device.session) == 0; }

}  // namespace guest_link::device
