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

#include "vm/guest/link/helpers.h"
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

// Sends request `kind` of `req` on to the host: the request's number, or 0,
// with the request answered, when its user has no share left or the link
// has ended.
std::uint32_t send_request(Device& device, fuse_req_t req, Caller caller, pipe_link::Kind kind, std::uint32_t channel,
                           std::int32_t value, std::span<const char> payload = {}) {
  if (pipe_client::ended(device.link)) {
    if (req != nullptr) {
      answer_ended(req, kind);
    }
    return 0;
  }
  if (kind != pipe_link::kRelease && !may_wait(device.shares, caller.user)) {
    (void)check_reply(fuse_reply_err(req, EAGAIN));
    return 0;
  }
  ++device.shares[caller.user].waiting;
  const std::uint32_t request = fresh_request(device);
  const auto size = static_cast<std::uint32_t>(pipe_link::is_read(kind) ? value : payload.size());
  device.waiting[request] = Waiting{req, kind, channel, caller, size};
  pipe_client::send(device.link, caller,
                    FrameHeader{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())},
                    payload);
  if (req != nullptr) {
    fuse_req_interrupt_func(req, on_interrupt, &device);
  }
  return request;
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

void on_init(void* /*userdata*/, fuse_conn_info* conn) {
  // One write request carries at most what one pipe-link write may.
  conn->max_write = pipe_link::kMaxWrite;
}

void on_open(fuse_req_t req, fuse_file_info* /*fi*/) {
  Device& device = device_of(req);
  // An open always has its caller; one the kernel could not name is
  // process 0's, never the warm-up's.
  const Caller caller = caller_of(req, Caller{0, fuse_req_ctx(req)->uid});
  if (!pipe_client::ended(device.link) && !may_open(device.shares, caller.user)) {
    (void)check_reply(fuse_reply_err(req, EMFILE));
    return;
  }
  ++device.shares[caller.user].channels;
  if (send_request(device, req, caller, pipe_link::kOpen, 0, 0) == 0) {
    give_back_channel(device.shares, caller.user);
  }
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
  const pipe_link::Kind kind = (fi->flags & O_NONBLOCK) != 0 ? pipe_link::kReadNow : pipe_link::kRead;
  (void)send_request(device, req, caller_of(req, named->opener), kind, named->channel,
                     static_cast<std::int32_t>(wanted));
}

void on_write(fuse_req_t req, const char* buf, size_t size, off_t /*off*/, fuse_file_info* fi) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kWrite);
  if (!named) {
    return;
  }
  const std::size_t taken = std::min<std::size_t>(size, pipe_link::kMaxWrite);
  if (taken == 0) {
    (void)check_reply(fuse_reply_write(req, 0));
    return;
  }
  const Caller caller = caller_of(req, named->opener);
  if (!pipe_client::ended(device.link) && !may_queue(device.link, caller.user, taken)) {
    (void)check_reply(fuse_reply_err(req, EAGAIN));
    return;
  }
  (void)send_request(device, req, caller, pipe_link::kWrite, named->channel, 0, std::span<const char>(buf, taken));
}

void on_poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* handle) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kPoll, handle);
  if (!named) {
    return;
  }
  forget_notify(device, named->channel);  // a later poll replaces it
  const std::uint32_t request = send_request(device, req, caller_of(req, named->opener), pipe_link::kPoll,
                                             named->channel, handle != nullptr ? pipe_link::kPollNotify : 0);
  if (handle != nullptr && request != 0) {
    device.notify[named->channel] = Notify{request, handle};
  } else if (handle != nullptr) {
    fuse_pollhandle_destroy(handle);
  }
}

void on_release(fuse_req_t req, fuse_file_info* fi) {
  Device& device = device_of(req);
  const auto named = open_channel(device, req, fi, pipe_link::kRelease);
  if (!named) {
    return;
  }
  // The kernel's own request, nobody's: the opener's channel is given back,
  // and the release goes in the opener's turn.
  forget_notify(device, named->channel);
  device.channels.erase(named->channel);
  give_back_channel(device.shares, named->opener.user);
  (void)send_request(device, req, named->opener, pipe_link::kRelease, named->channel, 0);
}

// --- What the host sends ------------------------------------------------------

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
  give_back_waiting(device.shares, waiting.caller.user);
  if (waiting.kind == pipe_link::kRead) {
    pipe_client::withdraw_interrupt(device.link, waiting.caller, header.request);
  }
  if (waiting.req == nullptr) {
    return;  // the server's own release
  }
  if (header.value < 0 && waiting.kind != pipe_link::kRelease && waiting.kind != pipe_link::kPoll) {
    if (waiting.kind == pipe_link::kOpen) {
      give_back_channel(device.shares, waiting.caller.user);
    }
    (void)check_reply(fuse_reply_err(waiting.req, -header.value));
    return;
  }
  switch (waiting.kind) {
    case pipe_link::kOpen: {
      fuse_file_info fi{};
      fi.fh = header.channel;
      fi.direct_io = 1;
      fi.nonseekable = 1;
      device.channels[header.channel] = waiting.caller;
      if (check_reply(fuse_reply_open(waiting.req, &fi)) == -ENOENT) {
        // The opener was interrupted and is gone: no release will come.
        device.channels.erase(header.channel);
        give_back_channel(device.shares, waiting.caller.user);
        (void)send_request(device, nullptr, waiting.caller, pipe_link::kRelease, header.channel, 0);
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
      (void)check_reply(fuse_reply_poll(waiting.req, revents));
      return;
    }
    default:
      (void)check_reply(fuse_reply_err(waiting.req, 0));
      return;
  }
}

void on_readable_notice(Device& device, std::uint32_t channel, std::uint32_t /*request*/) {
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
  for (const auto& [channel, notify] : device.notify) {
    (void)check_reply(fuse_lowlevel_notify_poll(notify.handle));
    fuse_pollhandle_destroy(notify.handle);
  }
  device.notify.clear();
  for (auto it = device.shares.begin(); it != device.shares.end();) {
    it->second.waiting = 0;
    it = it->second.channels == 0 ? device.shares.erase(it) : std::next(it);
  }
}

// The pipe link's client calls these with the host's frames and the
// link's end, the device as their context.
void answer_up(void* context, const FrameHeader& header, std::span<const char> payload) {
  on_host_answer(*static_cast<Device*>(context), header, payload);
}
void readable_up(void* context, std::uint32_t channel, std::uint32_t request) {
  on_readable_notice(*static_cast<Device*>(context), channel, request);
}
void ended_up(void* context) { on_link_end(*static_cast<Device*>(context)); }

// --- The table of operations --------------------------------------------------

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
      give_back_waiting(device.shares, waiting.caller.user);
      if (waiting.kind == pipe_link::kOpen) {
        give_back_channel(device.shares, waiting.caller.user);
      }
      (void)check_reply(fuse_reply_err(waiting.req, EINTR));
    } else if (waiting.kind == pipe_link::kRead) {
      pipe_client::send(device.link, waiting.caller,
                        FrameHeader{pipe_link::kInterrupt, {}, waiting.channel, request, 0, 0});
    }
  }
  device.interrupted.clear();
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

bool running(const Device& device) { return fuse_session_exited(device.session) == 0; }

}  // namespace guest_link::device
