// orvane-guest-link: the guest's end of a machine's links to the simulated
// host. It serves the pipe device's file to its own kernel through the
// kernel's FUSE device and passes the device's operations (open, write,
// read, poll, interrupt, release) over one virtio-serial port as the pipe
// link's frames (host/link/pipe_link_protocol.h); and it listens on the guest's
// qemud socket and passes every connection over a second port as the qemud
// link's frames (host/link/qemud_link_protocol.h), many at once.
//
//   orvane-guest-link PIPE_PORT MOUNTPOINT QEMUD_PORT QEMUD_SOCKET
//
// MOUNTPOINT then holds one file, "pipe", on which every open is a channel.
// QEMUD_SOCKET "-" leaves the guest without a qemud socket.
//
// The guest trusts its own kernel, and the host as the machine's owner; the
// host checks everything that crosses. A port reads 0 while the host's end
// is not connected: the link waits for a host that comes (back). The program
// runs until the FUSE mount goes away, and fails on a port's error or on a
// frame from the host out of frame.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "host/link/pipe_link_protocol.h"
#include "host/link/qemud_link_protocol.h"
#include "tools/full_transfer.h"

namespace {

// --- Helpers ---------------------------------------------------------------

[[noreturn]] void fail(const char* what) {
  (void)std::fprintf(stderr, "orvane-guest-link: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

// The ports are character devices, written as files are.
void write_whole(int fd, const void* data, std::size_t size, const char* what) {
  if (tools::write_whole(fd, data, size) != size) {
    fail(what);
  }
}

// Bytes read from a port, until they make whole frames.
template <std::size_t Room>
struct PortBuffer {
  std::array<char, Room> bytes;
  std::size_t held = 0;

  // Reads what the port has. A read of 0: the host's end is not there.
  void fill(int port) {
    const ssize_t n = read(port, bytes.data() + held, bytes.size() - held);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      fail("read a port");
    }
    if (n == 0) {
      (void)usleep(50'000);
    }
    if (n > 0) {
      held += static_cast<std::size_t>(n);
    }
  }
  // The next whole frame's header and payload, or false when it has not
  // all come yet. `max` bounds the payload.
  template <typename Header>
  bool next(Header& header, std::span<const char>& payload, std::size_t max) {
    if (held < sizeof(Header)) {
      return false;
    }
    std::memcpy(&header, bytes.data(), sizeof(Header));
    if (header.length > max) {
      errno = EPROTO;
      fail("a frame out of frame from the host");
    }
    if (held < sizeof(Header) + header.length) {
      return false;
    }
    payload = std::span<const char>(bytes.data() + sizeof(Header), header.length);
    return true;
  }
  template <typename Header>
  void drop(const Header& header) {
    const std::size_t used = sizeof(Header) + header.length;
    std::memmove(bytes.data(), bytes.data() + used, held - used);
    held -= used;
  }
};

// --- The pipe device's file, served to the guest kernel --------------------

constexpr std::uint64_t kPipeNode = 2;
constexpr const char* kPipeName = "pipe";
// Above the largest request the kernel sends with max_write kMaxWrite.
constexpr std::size_t kRequestRoom = pipe_link::kMaxWrite + 64U * 1024U;

int s_fuse = -1;
int s_pipe_port = -1;
std::array<char, kRequestRoom> s_request;
PortBuffer<sizeof(pipe_link::FrameHeader) + pipe_link::kMaxRead> s_answers;

// A kernel request sent on to the host and not yet answered.
struct Pending {
  std::uint64_t unique;
  std::uint32_t opcode;
  std::uint32_t channel;
};
std::map<std::uint32_t, Pending> s_pending;
std::uint32_t s_next_request = 1;
// A poll that asked to be told, by channel: its request and the kernel's handle.
struct Notify {
  std::uint32_t request;
  std::uint64_t kh;
};
std::map<std::uint32_t, Notify> s_notify;

void reply(std::uint64_t unique, int error, std::span<const char> body = {}) {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof(header) + body.size());
  header.error = error;
  header.unique = unique;
  std::array<iovec, 2> parts{iovec{&header, sizeof(header)}, iovec{const_cast<char*>(body.data()), body.size()}};
  // One write a reply, as the device wants it. A reply to a request the
  // kernel has since dropped is refused (ENOENT): it is no one's loss.
  (void)writev(s_fuse, parts.data(), body.empty() ? 1 : 2);
}

template <typename Body>
void reply_with(std::uint64_t unique, const Body& body) {
  reply(unique, 0, std::span<const char>(reinterpret_cast<const char*>(&body), sizeof(body)));
}

void ask_host(pipe_link::Kind kind, std::uint32_t channel, std::int32_t value, std::span<const char> payload,
              const fuse_in_header& in) {
  const std::uint32_t request = s_next_request++;
  s_pending[request] = Pending{in.unique, in.opcode, channel};
  const pipe_link::FrameHeader header{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())};
  write_whole(s_pipe_port, &header, sizeof(header), "write the pipe port");
  write_whole(s_pipe_port, payload.data(), payload.size(), "write the pipe port");
}

fuse_attr attributes(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0666);
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.blksize = 4096;
  return attr;
}

template <typename In>
bool argument(std::span<const char> body, In& in) {
  if (body.size() < sizeof(In)) {
    return false;
  }
  std::memcpy(&in, body.data(), sizeof(In));
  return true;
}

void answer_init(const fuse_in_header& in, std::span<const char> body) {
  fuse_init_in init{};
  std::memcpy(&init, body.data(), std::min(body.size(), sizeof(init)));
  fuse_init_out out{};
  out.major = FUSE_KERNEL_VERSION;
  out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
  out.max_readahead = init.max_readahead;
  out.flags = init.flags & FUSE_BIG_WRITES;
  out.max_background = 16;
  out.congestion_threshold = 12;
  out.max_write = pipe_link::kMaxWrite;
  out.time_gran = 1;
  if (init.major != FUSE_KERNEL_VERSION) {
    reply(in.unique, -EPROTO);
    return;
  }
  reply_with(in.unique, out);
}

void answer_lookup(const fuse_in_header& in, std::span<const char> body) {
  const std::size_t name_length = std::strlen(kPipeName);
  if (in.nodeid != FUSE_ROOT_ID || body.size() != name_length + 1 ||
      std::memcmp(body.data(), kPipeName, name_length + 1) != 0) {
    reply(in.unique, -ENOENT);
    return;
  }
  fuse_entry_out entry{};
  entry.nodeid = kPipeNode;
  entry.attr = attributes(kPipeNode);
  reply_with(in.unique, entry);
}

void answer_getattr(const fuse_in_header& in) {
  if (in.nodeid != FUSE_ROOT_ID && in.nodeid != kPipeNode) {
    reply(in.unique, -ENOENT);
    return;
  }
  fuse_attr_out out{};
  out.attr = attributes(in.nodeid);
  reply_with(in.unique, out);
}

// What the kernel asks of the pipe device's file. The file's handle is the
// host's channel number.
void on_request(const fuse_in_header& in, std::span<const char> body) {
  switch (in.opcode) {
    case FUSE_INIT:
      answer_init(in, body);
      return;
    case FUSE_LOOKUP:
      answer_lookup(in, body);
      return;
    case FUSE_GETATTR:
      answer_getattr(in);
      return;
    case FUSE_OPENDIR:
      reply_with(in.unique, fuse_open_out{});
      return;
    case FUSE_READDIR:
    case FUSE_RELEASEDIR:
    case FUSE_FLUSH:
      reply(in.unique, 0);
      return;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
      return;  // nodes are fixed; nothing to forget, and no reply
    case FUSE_OPEN:
      if (in.nodeid != kPipeNode) {
        reply(in.unique, -EISDIR);
        return;
      }
      ask_host(pipe_link::kOpen, 0, 0, {}, in);
      return;
    case FUSE_READ: {
      fuse_read_in read{};
      if (!argument(body, read)) {
        break;
      }
      const std::uint32_t size = std::min(read.size, pipe_link::kMaxRead);
      if (size == 0) {
        reply(in.unique, 0);
        return;
      }
      ask_host(pipe_link::kRead, static_cast<std::uint32_t>(read.fh), static_cast<std::int32_t>(size), {}, in);
      return;
    }
    case FUSE_WRITE: {
      fuse_write_in write{};
      if (!argument(body, write) || body.size() - sizeof(write) < write.size) {
        break;
      }
      const std::uint32_t size = std::min(write.size, pipe_link::kMaxWrite);
      if (size == 0) {
        reply_with(in.unique, fuse_write_out{});
        return;
      }
      ask_host(pipe_link::kWrite, static_cast<std::uint32_t>(write.fh), 0, body.subspan(sizeof(write), size), in);
      return;
    }
    case FUSE_POLL: {
      fuse_poll_in poll_in{};
      if (!argument(body, poll_in)) {
        break;
      }
      const auto channel = static_cast<std::uint32_t>(poll_in.fh);
      const bool notify = (poll_in.flags & FUSE_POLL_SCHEDULE_NOTIFY) != 0;
      const std::uint32_t request = s_next_request;
      ask_host(pipe_link::kPoll, channel, notify ? pipe_link::kPollNotify : 0, {}, in);
      if (notify) {
        s_notify[channel] = Notify{request, poll_in.kh};
      } else {
        s_notify.erase(channel);
      }
      return;
    }
    case FUSE_INTERRUPT: {
      fuse_interrupt_in interrupt{};
      if (!argument(body, interrupt)) {
        return;
      }
      for (const auto& [request, pending] : s_pending) {
        if (pending.unique == interrupt.unique && pending.opcode == FUSE_READ) {
          const pipe_link::FrameHeader header{pipe_link::kInterrupt, {}, pending.channel, request, 0, 0};
          write_whole(s_pipe_port, &header, sizeof(header), "write the pipe port");
          break;
        }
      }
      return;  // an interrupt has no reply of its own
    }
    case FUSE_RELEASE: {
      fuse_release_in release{};
      if (!argument(body, release)) {
        break;
      }
      const auto channel = static_cast<std::uint32_t>(release.fh);
      s_notify.erase(channel);
      ask_host(pipe_link::kRelease, channel, 0, {}, in);
      return;
    }
    default:
      reply(in.unique, -ENOSYS);
      return;
  }
  reply(in.unique, -EINVAL);
}

void on_fuse_readable() {
  const ssize_t n = read(s_fuse, s_request.data(), s_request.size());
  if (n < 0 && errno == ENODEV) {
    _exit(0);  // unmounted
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) {
    return;
  }
  fuse_in_header in{};
  if (n < static_cast<ssize_t>(sizeof(in))) {
    fail("read /dev/fuse");
  }
  std::memcpy(&in, s_request.data(), sizeof(in));
  const std::size_t length = std::min<std::size_t>(in.len, static_cast<std::size_t>(n));
  on_request(in, std::span<const char>(s_request.data() + sizeof(in), length - sizeof(in)));
}

// The host's answer to request `header.request`, turned into the kernel's reply.
void on_answer(const pipe_link::FrameHeader& header, std::span<const char> payload) {
  const auto found = s_pending.find(header.request);
  if (found == s_pending.end()) {
    return;
  }
  const Pending pending = found->second;
  s_pending.erase(found);
  if (header.value < 0 && pending.opcode != FUSE_RELEASE) {
    reply(pending.unique, header.value);
    return;
  }
  switch (pending.opcode) {
    case FUSE_OPEN: {
      fuse_open_out out{};
      out.fh = header.channel;
      out.open_flags = FOPEN_DIRECT_IO | FOPEN_NONSEEKABLE;
      reply_with(pending.unique, out);
      return;
    }
    case FUSE_READ:
      reply(pending.unique, 0, payload);
      return;
    case FUSE_WRITE: {
      fuse_write_out out{};
      out.size = static_cast<std::uint32_t>(header.value);
      reply_with(pending.unique, out);
      return;
    }
    case FUSE_POLL: {
      fuse_poll_out out{};
      out.revents = POLLOUT | ((header.value & pipe_link::kPollReadable) != 0 ? POLLIN : 0U);
      reply_with(pending.unique, out);
      return;
    }
    default:
      reply(pending.unique, 0);
      return;
  }
}

// A poll's channel became readable: the kernel wakes its waiters.
void on_readable(const pipe_link::FrameHeader& header) {
  const auto found = s_notify.find(header.channel);
  if (found == s_notify.end() || found->second.request != header.request) {
    return;  // a later poll replaced it
  }
  fuse_out_header out{};
  fuse_notify_poll_wakeup_out wakeup{found->second.kh};
  out.len = sizeof(out) + sizeof(wakeup);
  out.error = FUSE_NOTIFY_POLL;
  s_notify.erase(found);
  std::array<iovec, 2> parts{iovec{&out, sizeof(out)}, iovec{&wakeup, sizeof(wakeup)}};
  (void)writev(s_fuse, parts.data(), parts.size());
}

void on_pipe_port_readable() {
  s_answers.fill(s_pipe_port);
  pipe_link::FrameHeader header{};
  std::span<const char> payload;
  while (s_answers.next(header, payload, pipe_link::kMaxRead)) {
    if (header.kind == pipe_link::kAnswer) {
      on_answer(header, payload);
    } else if (header.kind == pipe_link::kReadable) {
      on_readable(header);
    }
    s_answers.drop(header);
  }
}

// --- The qemud socket ------------------------------------------------------

int s_qemud_port = -1;
int s_listener = -1;
PortBuffer<sizeof(qemud_link::FrameHeader) + qemud_link::kMaxPayload> s_frames;
// The guest's clients, by connection number.
std::map<std::uint32_t, int> s_clients;
std::uint32_t s_latest = 0;

void send_frame(qemud_link::Kind kind, std::uint32_t connection, std::span<const char> data) {
  const qemud_link::FrameHeader header{kind, 0, static_cast<std::uint16_t>(data.size()), connection};
  write_whole(s_qemud_port, &header, sizeof(header), "write the qemud port");
  write_whole(s_qemud_port, data.data(), data.size(), "write the qemud port");
}

void end_client(std::uint32_t connection, bool reset) {
  const auto found = s_clients.find(connection);
  if (found == s_clients.end()) {
    return;
  }
  if (reset) {
    // A zero linger time turns the close into a reset, as the relay's was.
    const linger abort{1, 0};
    (void)setsockopt(found->second, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }
  (void)close(found->second);
  s_clients.erase(found);
}

void on_qemud_port_readable() {
  s_frames.fill(s_qemud_port);
  qemud_link::FrameHeader header{};
  std::span<const char> payload;
  while (s_frames.next(header, payload, qemud_link::kMaxPayload)) {
    // Frames for a client that has gone meanwhile are stale.
    if (const auto found = s_clients.find(header.connection); found != s_clients.end()) {
      if (header.kind == qemud_link::kData) {
        (void)send(found->second, payload.data(), payload.size(), MSG_NOSIGNAL);
      } else if (header.kind == qemud_link::kClose) {
        end_client(header.connection, payload.size() == 1 && payload[0] == qemud_link::kResetMark);
      }
    }
    s_frames.drop(header);
  }
}

void on_listener_readable() {
  const int client = accept4(s_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return;
  }
  s_clients[++s_latest] = client;
  send_frame(qemud_link::kOpen, s_latest, {});
}

void on_client_readable(std::uint32_t connection, int client) {
  std::array<char, qemud_link::kMaxPayload> buf;
  const ssize_t n = recv(client, buf.data(), buf.size(), 0);
  if (n > 0) {
    send_frame(qemud_link::kData, connection, std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
  } else if (n == 0 || errno != EINTR) {
    end_client(connection, false);
    send_frame(qemud_link::kClose, connection, {});
  }
}

// --- Start-up and the loop ---------------------------------------------------

int open_port(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fail(path);
  }
  return fd;
}

int listen_at(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    fail(path);
  }
  std::memcpy(address.sun_path, path, length + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)unlink(path);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 8) != 0) {
    fail(path);
  }
  return fd;
}

void mount_pipe_file(const char* mountpoint) {
  s_fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (s_fuse < 0) {
    fail("/dev/fuse");
  }
  std::array<char, 96> options{};
  (void)std::snprintf(options.data(), options.size(), "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other", s_fuse);
  if (mount("orvane-link", mountpoint, "fuse", MS_NOSUID, options.data()) != 0) {
    fail("mount the pipe device's file system");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fputs("usage: orvane-guest-link PIPE_PORT MOUNTPOINT QEMUD_PORT QEMUD_SOCKET|-\n", stderr);
    return 2;
  }
  s_pipe_port = open_port(argv[1]);
  s_qemud_port = open_port(argv[3]);
  mount_pipe_file(argv[2]);
  s_listener = std::strcmp(argv[4], "-") == 0 ? -1 : listen_at(argv[4]);

  // The FUSE device, the two ports, the listener, then one a client.
  constexpr std::size_t kFixed = 4;
  std::vector<pollfd> fds;
  std::vector<std::uint32_t> connections;
  for (;;) {
    // New clients wait in the listener's queue while the link has its most.
    const bool room = s_clients.size() < qemud_link::kMaxConnections;
    fds.assign({pollfd{s_fuse, POLLIN, 0}, pollfd{s_pipe_port, POLLIN, 0}, pollfd{s_qemud_port, POLLIN, 0},
                pollfd{room ? s_listener : -1, POLLIN, 0}});
    connections.clear();
    for (const auto& [connection, client] : s_clients) {
      connections.push_back(connection);
      fds.push_back(pollfd{client, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    if (fds[0].revents != 0) {
      on_fuse_readable();
    }
    if (fds[1].revents != 0) {
      on_pipe_port_readable();
    }
    if (fds[2].revents != 0) {
      on_qemud_port_readable();
    }
    if (fds[3].revents != 0) {
      on_listener_readable();
    }
    for (std::size_t i = kFixed; i < fds.size(); ++i) {
      // A client ended above may have had its number reused by accept.
      const auto found = s_clients.find(connections[i - kFixed]);
      if (fds[i].revents != 0 && found != s_clients.end() && found->second == fds[i].fd) {
        on_client_readable(found->first, found->second);
      }
    }
  }
}
