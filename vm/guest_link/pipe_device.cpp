#include "vm/guest_link/pipe_device.h"

#include <cuse_lowlevel.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vm/guest_link/pipe_link_client.h"
#include "vm/guest_link/port.h"

namespace guest_link::device {

namespace {

using pipe_link::FrameHeader;

// The kernel's requests taken per turn of the loop, so that the ports and
// the qemud clients are served between them.
constexpr int kRequestsPerTurn = 64;

fuse_session* s_session = nullptr;
fuse_buf s_buffer{};

// A request sent on to the host (or queued for it) and not yet answered.
// `req` is null for a release the server makes itself.
struct Waiting {
  fuse_req_t req;
  pipe_link::Kind kind;
  std::uint32_t channel;
  pid_t owner;  // the process, whose requests go to the host in its turn
  uid_t user;   // the user, whose share it counts against
};
std::map<std::uint32_t, Waiting> s_waiting;
// A poll that asked to be told, by channel: its request and the kernel's handle.
struct Notify {
  std::uint32_t request;
  // cppcheck reads this file without libfuse's headers and misses its uses.
  // cppcheck-suppress unusedStructMember
  fuse_pollhandle* handle;
};
std::map<std::uint32_t, Notify> s_notify;
// Open channels, and the process and user that opened each.
struct Opener {
  pid_t owner;
  uid_t user;
};
std::map<std::uint32_t, Opener> s_channels;
// What each user holds, whichever of its processes asked: a user's
// children, forks and threads share one. A share lives as long as the
// user holds anything, and no longer.
struct Share {
  std::size_t channels = 0;  // open, or being opened
  std::size_t waiting = 0;
};
std::map<uid_t, Share> s_shares;

// What users other than root hold in all, of `what`.
std::size_t unprivileged(std::size_t Share::*what) {
  std::size_t held = 0;
  for (const auto& [user, share] : s_shares) {
    held += user != 0 ? share.*what : 0;
  }
  return held;
}

// Whether `user` may take one more of `what`: within its share, and, for a
// user other than root, without taking from root's reserve.
bool may_take(uid_t user, std::size_t Share::*what, std::size_t share, std::size_t link_bound, std::size_t reserve) {
  const auto found = s_shares.find(user);
  const std::size_t held = found != s_shares.end() ? found->second.*what : 0;
  return held < share && (user == 0 || unprivileged(what) < link_bound - reserve);
}
std::uint32_t s_last_request = 0;
// Requests the kernel interrupted, seen to after the request being taken.
std::vector<fuse_req_t> s_interrupted;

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

void release_share(uid_t user, std::size_t Share::*what) {
  const auto found = s_shares.find(user);
  if (found == s_shares.end()) {
    return;
  }
  --(found->second.*what);
  if (found->second.channels == 0 && found->second.waiting == 0) {
    s_shares.erase(found);
  }
}

// A request number that no waiting request and no notifying poll has.
std::uint32_t fresh_request() {
  for (;;) {
    const std::uint32_t request = ++s_last_request;
    const bool in_use = request == 0 || s_waiting.count(request) != 0 ||
                        std::any_of(s_notify.begin(), s_notify.end(),
                                    [request](const auto& notify) { return notify.second.request == request; });
    if (!in_use) {
      return request;
    }
  }
}

void forget_notify(std::uint32_t channel) {
  if (const auto found = s_notify.find(channel); found != s_notify.end()) {
    fuse_pollhandle_destroy(found->second.handle);
    s_notify.erase(found);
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

void on_interrupt(fuse_req_t req, void* /*data*/) {
  // Called while libfuse holds the request: it is seen to once the
  // interrupt has been taken.
  s_interrupted.push_back(req);
}

// Sends request `kind` of `req` on to the host: the request's number, or 0,
// with the request answered, when its process has no share left or the link
// has ended.
std::uint32_t ask(fuse_req_t req, Opener who, pipe_link::Kind kind, std::uint32_t channel, std::int32_t value,
                  std::span<const char> payload = {}) {
  if (pipe_client::ended()) {
    answer_ended(req, kind);
    return 0;
  }
  if (kind != pipe_link::kRelease &&
      !may_take(who.user, &Share::waiting, kWaitingShare, pipe_link::kMaxWaiting, kWaitingReserve)) {
    (void)replied(fuse_reply_err(req, EAGAIN));
    return 0;
  }
  ++s_shares[who.user].waiting;
  const pid_t owner = who.owner;
  const std::uint32_t request = fresh_request();
  s_waiting[request] = Waiting{req, kind, channel, owner, who.user};
  pipe_client::send(owner, FrameHeader{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())},
                    payload);
  if (req != nullptr) {
    fuse_req_interrupt_func(req, on_interrupt, nullptr);
  }
  return request;
}

// The channel a request names, and its opener.
bool channel_of(const fuse_file_info* fi, std::uint32_t& channel, Opener& opener) {
  channel = static_cast<std::uint32_t>(fi->fh);
  const auto found = s_channels.find(channel);
  if (found == s_channels.end()) {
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
  const Opener who{process_of(fuse_req_ctx(req)->pid), fuse_req_ctx(req)->uid};
  if (!pipe_client::ended() &&
      !may_take(who.user, &Share::channels, kChannelShare, pipe_link::kMaxChannels, kChannelReserve)) {
    (void)replied(fuse_reply_err(req, EMFILE));
    return;
  }
  ++s_shares[who.user].channels;
  if (ask(req, who, pipe_link::kOpen, 0, 0) == 0) {
    release_share(who.user, &Share::channels);
  }
}

void on_read(fuse_req_t req, size_t size, off_t /*off*/, fuse_file_info* fi) {
  std::uint32_t channel = 0;
  Opener opener{};
  if (!channel_of(fi, channel, opener)) {
    (void)replied(fuse_reply_err(req, EBADF));
    return;
  }
  const auto wanted = static_cast<std::uint32_t>(std::min<size_t>(size, pipe_link::kMaxRead));
  if (wanted == 0) {
    (void)replied(fuse_reply_buf(req, nullptr, 0));
    return;
  }
  (void)ask(req, opener, pipe_link::kRead, channel, static_cast<std::int32_t>(wanted));
}

void on_write(fuse_req_t req, const char* buf, size_t size, off_t /*off*/, fuse_file_info* fi) {
  std::uint32_t channel = 0;
  Opener opener{};
  if (!channel_of(fi, channel, opener)) {
    (void)replied(fuse_reply_err(req, EBADF));
    return;
  }
  const std::size_t taken = std::min<std::size_t>(size, pipe_link::kMaxWrite);
  if (taken == 0) {
    (void)replied(fuse_reply_write(req, 0));
    return;
  }
  // A process that has written much the host has not yet taken waits, and
  // so do all once the link's queue is nearly full, but for a process that
  // has nothing queued: room is kept for it.
  const std::size_t mine = pipe_client::unsent(opener.owner);
  const std::size_t bound = mine == 0 ? kUnsentBound : kUnsentBound - kUnsentKept;
  if (!pipe_client::ended() && (mine + taken > kUnsentShare || pipe_client::unsent_total() + taken > bound)) {
    (void)replied(fuse_reply_err(req, EAGAIN));
    return;
  }
  (void)ask(req, opener, pipe_link::kWrite, channel, 0, std::span<const char>(buf, taken));
}

void on_poll(fuse_req_t req, fuse_file_info* fi, fuse_pollhandle* handle) {
  std::uint32_t channel = 0;
  Opener opener{};
  if (!channel_of(fi, channel, opener)) {
    if (handle != nullptr) {
      fuse_pollhandle_destroy(handle);
    }
    (void)replied(fuse_reply_poll(req, POLLERR | POLLNVAL));
    return;
  }
  forget_notify(channel);  // a later poll replaces it
  const std::uint32_t request =
      ask(req, opener, pipe_link::kPoll, channel, handle != nullptr ? pipe_link::kPollNotify : 0);
  if (handle != nullptr && request != 0) {
    s_notify[channel] = Notify{request, handle};
  } else if (handle != nullptr) {
    fuse_pollhandle_destroy(handle);
  }
}

void on_release(fuse_req_t req, fuse_file_info* fi) {
  std::uint32_t channel = 0;
  Opener opener{};
  if (!channel_of(fi, channel, opener)) {
    (void)replied(fuse_reply_err(req, 0));
    return;
  }
  forget_notify(channel);
  s_channels.erase(channel);
  release_share(opener.user, &Share::channels);
  (void)ask(req, opener, pipe_link::kRelease, channel, 0);
}

// Interrupted requests: one not yet sent is taken back and ends at once;
// a read that went to the host is ended there, whose answer finishes it.
// Other requests the host answers without waiting.
void see_to_interrupts() {
  for (fuse_req_t req : s_interrupted) {
    // The kernel interrupts only a request it still waits on, which libfuse
    // has not finished: one of those waiting here.
    const auto found = std::find_if(s_waiting.begin(), s_waiting.end(),
                                    [req](const auto& waiting) { return waiting.second.req == req; });
    if (found == s_waiting.end()) {
      continue;
    }
    const std::uint32_t request = found->first;
    const Waiting waiting = found->second;
    if (pipe_client::withdraw(waiting.owner, request)) {
      s_waiting.erase(found);
      release_share(waiting.user, &Share::waiting);
      if (waiting.kind == pipe_link::kOpen) {
        release_share(waiting.user, &Share::channels);
      }
      (void)replied(fuse_reply_err(waiting.req, EINTR));
    } else if (waiting.kind == pipe_link::kRead) {
      pipe_client::send(waiting.owner, FrameHeader{pipe_link::kInterrupt, {}, waiting.channel, request, 0, 0});
    }
  }
  s_interrupted.clear();
}

// Runs the device once, from a child of the link's own, before any program
// uses it: its open, write, poll, read and release take every path a
// program's do, but the pipe link's client answers them itself, never the
// host (pipe_client::answer_locally). Under QEMU's software emulator the
// link's code is translated the first time it runs, and that would
// otherwise be charged to the first program that opens the device; the
// emulator's own pipe device has no such cost. The child says "ready" on
// standard output once it is done, which the init waits for.
void warm_up(const char* name) {
  (void)signal(SIGCHLD, SIG_IGN);  // the link's only child: reaped by the kernel
  const pid_t child = fork();
  if (child < 0) {
    fail("fork the device's warm-up");
  }
  if (child > 0) {
    pipe_client::answer_locally(child);
    return;
  }
  std::array<char, 64> path{};
  (void)std::snprintf(path.data(), path.size(), "/dev/%s", name);
  int fd = -1;
  // The kernel makes the node once the session's start is answered, by the
  // parent's loop.
  for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
    fd = ::open(path.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      (void)usleep(10'000);
    }
  }
  std::array<char, 64> bytes{};
  pollfd ready{fd, POLLIN, 0};
  // The local answers: the write taken whole, the channel readable and at
  // its end.
  const bool ran = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                   poll(&ready, 1, 0) == 1 && read(fd, bytes.data(), 4) == 0;
  if (fd >= 0) {
    (void)close(fd);
  }
  if (!ran) {
    fail("run the device once before it is used");
  }
  (void)std::printf("orvane-guest-link: /dev/%s ready\n", name);
  (void)std::fflush(stdout);
  _exit(0);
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

}  // namespace

int start(const char* name) {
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
  s_session = cuse_lowlevel_setup(static_cast<int>(args.size()), args.data(), &ci, &kOps, &multithreaded, nullptr);
  if (s_session == nullptr) {
    errno = ENODEV;
    fail("make the pipe device through /dev/cuse");
  }
  const int fd = fuse_session_fd(s_session);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    fail("make /dev/cuse non-blocking");
  }
  warm_up(name);
  return fd;
}

bool on_readable() {
  for (int i = 0; i < kRequestsPerTurn; ++i) {
    const int n = fuse_session_receive_buf(s_session, &s_buffer);
    if (n == -EAGAIN || n == -EINTR) {
      break;
    }
    if (n < 0) {
      fail_with("read /dev/cuse", std::strerror(-n));
    }
    if (n == 0 || fuse_session_exited(s_session) != 0) {
      return false;
    }
    fuse_session_process_buf(s_session, &s_buffer);
    see_to_interrupts();
  }
  return fuse_session_exited(s_session) == 0;
}

bool running() { return fuse_session_exited(s_session) == 0; }

void answered(const FrameHeader& header, std::span<const char> payload) {
  const auto found = s_waiting.find(header.request);
  if (found == s_waiting.end()) {
    fail_with("an answer from the host", "request " + std::to_string(header.request) + " does not wait");
  }
  const Waiting waiting = found->second;
  s_waiting.erase(found);
  release_share(waiting.user, &Share::waiting);
  if (waiting.req == nullptr) {
    return;  // the server's own release
  }
  if (header.value < 0 && waiting.kind != pipe_link::kRelease && waiting.kind != pipe_link::kPoll) {
    if (waiting.kind == pipe_link::kOpen) {
      release_share(waiting.user, &Share::channels);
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
      s_channels[header.channel] = Opener{waiting.owner, waiting.user};
      if (replied(fuse_reply_open(waiting.req, &fi)) == -ENOENT) {
        // The opener was interrupted and is gone: no release will come.
        s_channels.erase(header.channel);
        release_share(waiting.user, &Share::channels);
        (void)ask(nullptr, Opener{waiting.owner, waiting.user}, pipe_link::kRelease, header.channel, 0);
      }
      return;
    }
    case pipe_link::kRead:
      (void)replied(fuse_reply_buf(waiting.req, payload.data(), payload.size()));
      return;
    case pipe_link::kWrite:
      (void)replied(fuse_reply_write(waiting.req, static_cast<std::size_t>(header.value)));
      return;
    case pipe_link::kPoll: {
      unsigned revents = POLLOUT | ((header.value & pipe_link::kPollReadable) != 0 ? POLLIN : 0U);
      if (header.value < 0) {
        // Refused (too many waiting): no notice will come for it.
        if (const auto notify = s_notify.find(waiting.channel);
            notify != s_notify.end() && notify->second.request == header.request) {
          forget_notify(waiting.channel);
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

void readable(std::uint32_t channel, std::uint32_t request) {
  const auto found = s_notify.find(channel);
  if (found == s_notify.end() || found->second.request != request) {
    return;  // a later poll replaced it, or the channel was released
  }
  (void)replied(fuse_lowlevel_notify_poll(found->second.handle));
  forget_notify(channel);
}

void link_ended() {
  // Waiting processes wake with an error, and pollers poll again, to the
  // same end.
  for (const auto& [request, waiting] : s_waiting) {
    if (waiting.req != nullptr) {
      answer_ended(waiting.req, waiting.kind);
    }
  }
  s_waiting.clear();
  for (const auto& [channel, notify] : s_notify) {
    (void)replied(fuse_lowlevel_notify_poll(notify.handle));
    fuse_pollhandle_destroy(notify.handle);
  }
  s_notify.clear();
  for (auto& [user, share] : s_shares) {
    share.waiting = 0;
  }
}

}  // namespace guest_link::device
