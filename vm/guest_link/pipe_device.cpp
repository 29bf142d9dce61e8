#include "vm/guest_link/pipe_device.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vm/guest_link/port.h"
#include "vm/guest_link/warm_up.h"

namespace guest_link::device {

namespace {

using pipe_link::FrameHeader;

// The kernel's requests taken per turn of the loop, so that the ports and
// the qemud clients are served between them.
constexpr int kRequestsPerTurn = 64;
// The errors a reply may carry, as the kernel's own are.
constexpr std::int32_t kLargestErrno = 4095;

Device& device_of(fuse_req_t req) { return *static_cast<Device*>(fuse_req_userdata(req)); }

std::size_t held(const Device& device, uid_t user, std::size_t Share::*what) {
  const auto found = device.shares.find(user);
  return found != device.shares.end() ? found->second.*what : 0;
}

// What users other than root hold in all, of `what`.
std::size_t unprivileged(const Device& device, std::size_t Share::*what) {
  std::size_t total = 0;
  for (const auto& [user, share] : device.shares) {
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
bool may_open(const Device& device, uid_t user) {
  return may_take(user, held(device, user, &Share::channels), unprivileged(device, &Share::channels), kChannelShare,
                  pipe_link::kMaxChannels, kChannelReserve, kChannelKept);
}
bool may_wait(const Device& device, uid_t user) {
  return may_take(user, held(device, user, &Share::waiting), unprivileged(device, &Share::waiting), kWaitingShare,
                  pipe_link::kMaxWaiting, kWaitingReserve, kWaitingKept);
}

// Whether `user` may queue `bytes` more write bytes for the host.
bool may_queue(const Device& device, uid_t user, std::size_t bytes) {
  const std::size_t mine = pipe_client::unsent(device.link, user);
  if (mine + bytes > kUnsentShare) {
    return false;
  }
  if (user == 0) {
    return pipe_client::unsent_total(device.link) + bytes <= kUnsentBound;
  }
  // Every user's but root's.
  const std::size_t others = pipe_client::unsent_total(device.link) - pipe_client::unsent(device.link, 0);
  const std::size_t bound = kUnsentBound - kUnsentReserve - (mine == 0 ? 0 : kUnsentKept);
  return others + bytes <= bound;
}

void forget_share_if_empty(Device& device, uid_t user) {
  const auto found = device.shares.find(user);
  if (found != device.shares.end() && found->second.channels == 0 && found->second.waiting == 0) {
    device.shares.erase(found);
  }
}
void release_channel(Device& device, uid_t user) {
  if (const auto found = device.shares.find(user); found != device.shares.end() && found->second.channels > 0) {
    --found->second.channels;
  }
  forget_share_if_empty(device, user);
}
void release_waiting(Device& device, uid_t user) {
  if (const auto found = device.shares.find(user); found != device.shares.end() && found->second.waiting > 0) {
    --found->second.waiting;
  }
  forget_share_if_empty(device, user);
}

// A reply the kernel refused: "no such request" is a request interrupted
// meanwhile, whose caller has gone; anything else is a server gone wrong.
int replied(int result) {
  if (result != 0 && result != -ENOENT) {
    fail_with("reply to the kernel", std::strerror(-result));
  }
  return result;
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

// Who made a request: its process and user. A request the kernel makes
// itself names no process (pid 0, uid 0): it is charged to `opener`, the
// channel's, as a release always is.
Caller caller_of(fuse_req_t req, Caller opener) {
  const fuse_ctx* ctx = fuse_req_ctx(req);
  return ctx->pid != 0 ? Caller{process_of(ctx->pid), ctx->uid} : opener;
}

// A request number that no waiting request and no notifying poll has.
std::uint32_t fresh_request(Device& device) {
  for (;;) {
    const std::uint32_t request = ++device.last_request;
    const bool in_use = request == 0 || device.waiting.count(request) != 0 ||
                        std::any_of(device.notify.begin(), device.notify.end(),
                                    [request](const auto& notify) { return notify.second.request == request; });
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

// A request's answer when the link has ended.
void answer_ended(fuse_req_t req, pipe_link::Kind kind) {
  switch (kind) {
    case pipe_link::kOpen:
      (void)replied(fuse_reply_err(req, ENODEV));
      return;
    case pipe_link::kPoll:
      (void)replied(fuse_reply_poll(req, POLLERR | POLLHUP));
      return;
    case pipe_link::kRelease:
      (void)replied(fuse_reply_err(req, 0));
      return;
    default:
      (void)replied(fuse_reply_err(req, EIO));
      return;
  }
}

void on_interrupt(fuse_req_t req, void* data) {
  // Called while libfuse holds the request: it is seen to once the
  // interrupt has been taken.
  static_cast<Device*>(data)->interrupted.push_back(req);
}

// Sends request `kind` of `req` on to the host: the request's number, or 0,
// with the request answered, when its user has no share left or the link
// has ended.
std::uint32_t ask(Device& device, fuse_req_t req, Caller caller, pipe_link::Kind kind, std::uint32_t channel,
                  std::int32_t value, std::span<const char> payload = {}) {
  if (pipe_client::ended(device.link)) {
    if (req != nullptr) {
      answer_ended(req, kind);
    }
    return 0;
  }
  if (kind != pipe_link::kRelease && !may_wait(device, caller.user)) {
    (void)replied(fuse_reply_err(req, EAGAIN));
    return 0;
  }
  ++device.shares[caller.user].waiting;
  const std::uint32_t request = fresh_request(device);
  const bool read = kind == pipe_link::kRead || kind == pipe_link::kReadNow;
  const auto size = static_cast<std::uint32_t>(read ? value : payload.size());
  device.waiting[request] = Waiting{req, kind, channel, caller, size};
  pipe_client::send(device.link, caller,
                    FrameHeader{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())},
                    payload);
  if (req != nullptr) {
    fuse_req_interrupt_func(req, on_interrupt, &device);
  }
  return request;
}

// The channel a request names, and its opener.
bool channel_of(const Device& device, const fuse_file_info* fi, std::uint32_t& channel, Caller& opener) {
  channel = static_cast<std::uint32_t>(fi->fh);
  const auto found = device.channels.find(channel);
  if (found == device.channels.end()) {
    return false;
  }
  opener = found->second;
  return true;
}

// --- The kernel's requests -------------------------------------------------

void on_init(void* /*userdata*/, fuse_conn_info* conn) {
  // One write request carries at most what one pipe-link write may.
  conn->max_write = pipe_link::kMaxWrite;
}

void on_open(fuse_req_t req, fuse_file_info* /*fi*/) {
  Device& device = device_of(req);
  // An open always has its caller; one the kernel could not name is
  // process 0's, never the warm-up's.
  const Caller caller = caller_of(req, Caller{0, fuse_req_ctx(req)->uid});
  if (!pipe_client::ended(device.link) && !may_open(device, caller.user)) {
    (void)replied(fuse_reply_err(req, EMFILE));
    return;
  }
  ++device.shares[caller.user].channels;
  if (ask(device, req, caller, pipe_link::kOpen, 0, 0) == 0) {
    release_channel(device, caller.user);
  }
}

void on_read(fuse_req_t req, size_t size, off_t /*off*/, fuse_file_info* fi) {
  Device& device = device_of(req);
  std::uint32_t channel = 0;
  Caller opener{};
  if (!channel_of(device, fi, channel, opener)) {
    (void)replied(fuse_reply_err(req, EBADF));
    return;
  }
  // A larger buffer is given at most one pipe-link read's bytes.
  const auto wanted = static_cast<std::uint32_t>(std::min<size_t>(size, pipe_link::kMaxRead));
  if (wanted == 0) {
    (void)replied(fuse_reply_buf(req, nullptr, 0));
    return;
  }
  // A non-blocking read may not wait: the host answers it at once.
  const pipe_link::Kind kind = (fi->flags & O_NONBLOCK) != 0 ? pipe_link::kReadNow : pipe_link::kRead;
  (void)ask(device, req, caller_of(req, opener), kind, channel, static_cast<std::int32_t>(wanted));
}

void on_write(fuse_req_t req, const char* buf, size_t size, off_t /*off*/, fuse_file_info* fi) {
  Device& device = device_of(req);
  std::uint32_t channel = 0;
  Caller opener{};
  if (!channel_of(device, fi, channel, opener)) {
    (void)replied(fuse_reply_err(req, EBADF));
    return;
  }
  const std::size_t taken = std::min<std::size_t>(size, pipe_link::kMaxWrite);
  if (taken == 0) {
    (void)replied(fuse_reply_write(req, 0));
    return;
  }
  const Caller caller = caller_of(req, opener);
  if (!pipe_client::ended(device.link) && !may_queue(device, caller.user, taken)) {
    (void)replied(fuse_reply_err(req, EAGAIN));
    return;
  }
  (void)ask(device, req, caller, pipe_link::kWrite, channel, 0, std::span<const char>(buf, taken));
}

void on_poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* handle) {
  Device& device = device_of(req);
  std::uint32_t channel = 0;
  Caller opener{};
  if (!channel_of(device, fi, channel, opener)) {
    if (handle != nullptr) {
      fuse_pollhandle_destroy(handle);
    }
    (void)replied(fuse_reply_poll(req, POLLERR | POLLNVAL));
    return;
  }
  forget_notify(device, channel);  // a later poll replaces it
  const std::uint32_t request = ask(device, req, caller_of(req, opener), pipe_link::kPoll, channel,
                                    handle != nullptr ? pipe_link::kPollNotify : 0);
  if (handle != nullptr && request != 0) {
    device.notify[channel] = Notify{request, handle};
  } else if (handle != nullptr) {
    fuse_pollhandle_destroy(handle);
  }
}

void on_release(fuse_req_t req, fuse_file_info* fi) {
  Device& device = device_of(req);
  std::uint32_t channel = 0;
  Caller opener{};
  if (!channel_of(device, fi, channel, opener)) {
    (void)replied(fuse_reply_err(req, 0));
    return;
  }
  // The kernel's own request, nobody's: the opener's channel is given back,
  // and the release goes in the opener's turn.
  forget_notify(device, channel);
  device.channels.erase(channel);
  release_channel(device, opener.user);
  (void)ask(device, req, opener, pipe_link::kRelease, channel, 0);
}

const cuse_lowlevel_ops kOps = [] {
  cuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.release = on_release;
  ops.poll = on_poll;
  return ops;
}();

bool is_errno(std::int32_t value) { return value < 0 && value >= -kLargestErrno; }

}  // namespace

const cuse_lowlevel_ops& operations() { return kOps; }

// Interrupted requests: one not yet sent is taken back and ends at once;
// a read that went to the host is ended there, whose answer finishes it.
// Other requests the host answers without waiting.
void finish_interrupted(Device& device) {
  for (fuse_req_t req : device.interrupted) {
    // The kernel interrupts only a request it still waits on, which libfuse
    // has not finished: one of those waiting here.
    const auto found = std::find_if(device.waiting.begin(), device.waiting.end(),
                                    [req](const auto& waiting) { return waiting.second.req == req; });
    if (found == device.waiting.end()) {
      continue;
    }
    const std::uint32_t request = found->first;
    const Waiting waiting = found->second;
    if (pipe_client::withdraw(device.link, waiting.caller, request)) {
      device.waiting.erase(found);
      release_waiting(device, waiting.caller.user);
      if (waiting.kind == pipe_link::kOpen) {
        release_channel(device, waiting.caller.user);
      }
      (void)replied(fuse_reply_err(waiting.req, EINTR));
    } else if (waiting.kind == pipe_link::kRead) {
      pipe_client::send(device.link, waiting.caller,
                        FrameHeader{pipe_link::kInterrupt, {}, waiting.channel, request, 0, 0});
    }
  }
  device.interrupted.clear();
}

int start(Device& device, const char* name) {
  device.link.device = &device;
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

bool on_readable(Device& device) {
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

bool running(const Device& device) { return fuse_session_exited(device.session) == 0; }

std::string wrong_answer(const Device& device, const Waiting& waiting, const FrameHeader& answer, std::size_t payload) {
  const std::int32_t value = answer.value;
  const bool error = is_errno(value);
  if (value < 0 && !error) {
    return "an error of " + std::to_string(value);
  }
  const bool read = waiting.kind == pipe_link::kRead || waiting.kind == pipe_link::kReadNow;
  if (read) {
    if (error ? payload != 0 : static_cast<std::size_t>(value) != payload) {
      return "a read's answer of " + std::to_string(value) + " with " + std::to_string(payload) + " bytes";
    }
    if (payload > waiting.size) {
      return "a read given " + std::to_string(payload) + " bytes of " + std::to_string(waiting.size) + " asked";
    }
  } else if (payload != 0) {
    return "an answer with " + std::to_string(payload) + " bytes";
  }
  if (waiting.kind != pipe_link::kOpen && answer.channel != waiting.channel) {
    return "an answer on channel " + std::to_string(answer.channel) + " to a request on " +
           std::to_string(waiting.channel);
  }
  if (error) {
    return "";
  }
  switch (waiting.kind) {
    case pipe_link::kOpen: {
      // Channel 0 is the warm-up's, answered here, never the host's.
      const bool local = waiting.caller.process == device.link.local_process && device.link.local_process != 0;
      if (value != 0 || (answer.channel == 0 && !local) || device.channels.count(answer.channel) != 0) {
        return "an open answered " + std::to_string(value) + " with channel " + std::to_string(answer.channel);
      }
      return "";
    }
    case pipe_link::kRead:
    case pipe_link::kReadNow:
      return "";  // its count and bytes, checked above
    case pipe_link::kWrite:
      return static_cast<std::uint32_t>(value) <= waiting.size
                 ? ""
                 : "a write of " + std::to_string(waiting.size) + " bytes answered " + std::to_string(value);
    case pipe_link::kPoll:
      return value == 0 || value == pipe_link::kPollReadable ? "" : "a poll answered " + std::to_string(value);
    default:
      return value == 0 ? "" : "a release answered " + std::to_string(value);
  }
}

void answered(Device& device, const FrameHeader& header, std::span<const char> payload) {
  const auto found = device.waiting.find(header.request);
  if (found == device.waiting.end()) {
    fail_with("an answer from the host", "request " + std::to_string(header.request) + " does not wait");
  }
  const Waiting waiting = found->second;
  if (const std::string wrong = wrong_answer(device, waiting, header, payload.size()); !wrong.empty()) {
    fail_with("an answer from the host", wrong);
  }
  device.waiting.erase(found);
  release_waiting(device, waiting.caller.user);
  if (waiting.kind == pipe_link::kRead) {
    pipe_client::withdraw_interrupt(device.link, waiting.caller, header.request);
  }
  if (waiting.req == nullptr) {
    return;  // the server's own release
  }
  if (header.value < 0 && waiting.kind != pipe_link::kRelease && waiting.kind != pipe_link::kPoll) {
    if (waiting.kind == pipe_link::kOpen) {
      release_channel(device, waiting.caller.user);
    }
    (void)replied(fuse_reply_err(waiting.req, -header.value));
    return;
  }
  switch (waiting.kind) {
    case pipe_link::kOpen: {
      fuse_file_info fi{};
      fi.fh = header.channel;
      fi.direct_io = 1;
      fi.nonseekable = 1;
      device.channels[header.channel] = waiting.caller;
      if (replied(fuse_reply_open(waiting.req, &fi)) == -ENOENT) {
        // The opener was interrupted and is gone: no release will come.
        device.channels.erase(header.channel);
        release_channel(device, waiting.caller.user);
        (void)ask(device, nullptr, waiting.caller, pipe_link::kRelease, header.channel, 0);
      }
      return;
    }
    case pipe_link::kRead:
    case pipe_link::kReadNow:
      (void)replied(fuse_reply_buf(waiting.req, payload.data(), payload.size()));
      return;
    case pipe_link::kWrite:
      (void)replied(fuse_reply_write(waiting.req, static_cast<std::size_t>(header.value)));
      return;
    case pipe_link::kPoll: {
      unsigned revents = POLLOUT | (header.value == pipe_link::kPollReadable ? POLLIN : 0U);
      if (header.value < 0) {
        // Refused (too many waiting): no notice will come for it.
        if (const auto notify = device.notify.find(waiting.channel);
            notify != device.notify.end() && notify->second.request == header.request) {
          forget_notify(device, waiting.channel);
        }
        revents = POLLERR;
      }
      (void)replied(fuse_reply_poll(waiting.req, revents));
      return;
    }
    default:
      (void)replied(fuse_reply_err(waiting.req, 0));
      return;
  }
}

void readable(Device& device, std::uint32_t channel, std::uint32_t /*request*/) {
  // The channel's pollers are woken whichever of its polls the notice
  // names: the polls of two processes may reach the host in either order
  // (each goes in its own process's turn), and a woken poller polls again.
  const auto found = device.notify.find(channel);
  if (found == device.notify.end()) {
    return;  // released, or no poll waits to be told
  }
  (void)replied(fuse_lowlevel_notify_poll(found->second.handle));
  forget_notify(device, channel);
}

void link_ended(Device& device) {
  // Waiting processes wake with an error, and pollers poll again, to the
  // same end.
  for (const auto& [request, waiting] : device.waiting) {
    if (waiting.req != nullptr) {
      answer_ended(waiting.req, waiting.kind);
    }
  }
  device.waiting.clear();
  for (const auto& [channel, notify] : device.notify) {
    (void)replied(fuse_lowlevel_notify_poll(notify.handle));
    fuse_pollhandle_destroy(notify.handle);
  }
  device.notify.clear();
  for (auto it = device.shares.begin(); it != device.shares.end();) {
    it->second.waiting = 0;
    it = it->second.channels == 0 ? device.shares.erase(it) : std::next(it);
  }
}

}  // namespace guest_link::device
