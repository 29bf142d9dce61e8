// orvane-guest-link: the guest's end of a machine's links to the simulated
// host. It mounts the guest kernel's own FUSE device and passes every FUSE
// message whole over one virtio-serial port, where the simulator serves the
// pipe device's file system; and it listens on the guest's qemud socket and
// passes each connection, one at a time, over a second port as frames.
//
//   orvane-guest-link PIPE_PORT MOUNTPOINT QEMUD_PORT QEMUD_SOCKET
//
// QEMUD_SOCKET "-" leaves the guest without a qemud socket. The program runs
// until the FUSE mount goes away or a port fails.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "host/machine_link_protocol.h"

namespace {

using machine_link::FrameHeader;

// Above the largest request the kernel hands a FUSE server that can take 1 MiB
// writes, and the largest reply the server sends back.
constexpr std::size_t kMessageRoom = (2U << 20U);

std::array<char, kMessageRoom> s_request;
std::array<char, kMessageRoom> s_replies;
std::size_t s_replies_held = 0;
std::array<char, sizeof(FrameHeader) + machine_link::kMaxPayload> s_frames;
std::size_t s_frames_held = 0;

int s_client = -1;
std::uint8_t s_connection = 0;

[[noreturn]] void fail(const char* what) {
  (void)std::fprintf(stderr, "orvane-guest-link: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what a port has into `held`. A virtio-serial port reads 0 while the
// host's end is not connected: the host is not there yet, which is no end.
void take_from_port(int port, std::span<char> room, std::size_t& held) {
  const ssize_t n = read(port, room.data() + held, room.size() - held);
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

void drop_front(std::span<char> room, std::size_t& held, std::size_t used) {
  std::memmove(room.data(), room.data() + used, held - used);
  held -= used;
}

// Each whole reply goes to the kernel in one write, as the device wants it.
void pass_replies(int fuse) {
  for (;;) {
    fuse_out_header header{};
    if (s_replies_held < sizeof(header)) {
      return;
    }
    std::memcpy(&header, s_replies.data(), sizeof(header));
    if (header.len < sizeof(header) || header.len > s_replies.size()) {
      errno = EPROTO;
      fail("a reply out of frame from the host");
    }
    if (s_replies_held < header.len) {
      return;
    }
    // A reply to a request the kernel has since dropped is refused (ENOENT);
    // it is no one's loss.
    (void)write(fuse, s_replies.data(), header.len);
    drop_front(s_replies, s_replies_held, header.len);
  }
}

void send_frame(int port, machine_link::FrameKind kind, const char* data, std::uint16_t length) {
  const FrameHeader header{kind, s_connection, length};
  if (!write_all(port, reinterpret_cast<const char*>(&header), sizeof(header)) || !write_all(port, data, length)) {
    fail("write the qemud port");
  }
}

void end_client(bool reset) {
  if (s_client < 0) {
    return;
  }
  if (reset) {
    // A zero linger time turns the close into a reset, as the relay's was.
    const linger abort{1, 0};
    (void)setsockopt(s_client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }
  (void)close(s_client);
  s_client = -1;
}

void pass_frames() {
  for (;;) {
    FrameHeader header{};
    if (s_frames_held < sizeof(header)) {
      return;
    }
    std::memcpy(&header, s_frames.data(), sizeof(header));
    if (header.length > machine_link::kMaxPayload) {
      errno = EPROTO;
      fail("a frame out of frame from the host");
    }
    const std::size_t size = sizeof(header) + header.length;
    if (s_frames_held < size) {
      return;
    }
    if (header.connection == s_connection && s_client >= 0) {
      if (header.kind == machine_link::kData) {
        const char* data = s_frames.data() + sizeof(header);
        (void)send(s_client, data, header.length, MSG_NOSIGNAL);
      } else if (header.kind == machine_link::kClose) {
        end_client(header.length == 1);
      }
    }
    drop_front(s_frames, s_frames_held, size);
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fputs("usage: orvane-guest-link PIPE_PORT MOUNTPOINT QEMUD_PORT QEMUD_SOCKET|-\n", stderr);
    return 2;
  }
  const int pipe_port = open_port(argv[1]);
  const int qemud_port = open_port(argv[3]);
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    fail("/dev/fuse");
  }
  std::array<char, 96> mount_options{};
  (void)std::snprintf(mount_options.data(), mount_options.size(),
                      "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other", fuse);
  if (mount("orvane-link", argv[2], "fuse", MS_NOSUID, mount_options.data()) != 0) {
    fail("mount the pipe device's file system");
  }
  const int listener = std::strcmp(argv[4], "-") == 0 ? -1 : listen_at(argv[4]);

  for (;;) {
    std::array<pollfd, 5> fds{pollfd{fuse, POLLIN, 0}, pollfd{pipe_port, POLLIN, 0}, pollfd{qemud_port, POLLIN, 0},
                              pollfd{s_client < 0 ? listener : -1, POLLIN, 0}, pollfd{s_client, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    if (fds[0].revents != 0) {
      const ssize_t n = read(fuse, s_request.data(), s_request.size());
      if (n < 0 && errno == ENODEV) {
        return 0;  // unmounted
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOENT) {
        fail("read /dev/fuse");
      }
      if (n > 0 && !write_all(pipe_port, s_request.data(), static_cast<std::size_t>(n))) {
        fail("write the pipe port");
      }
    }
    if (fds[1].revents != 0) {
      take_from_port(pipe_port, s_replies, s_replies_held);
      pass_replies(fuse);
    }
    if (fds[2].revents != 0) {
      take_from_port(qemud_port, s_frames, s_frames_held);
      pass_frames();
    }
    if (fds[3].revents != 0) {
      s_client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (s_client >= 0) {
        ++s_connection;
        send_frame(qemud_port, machine_link::kOpen, nullptr, 0);
      }
    }
    if (fds[4].revents != 0 && s_client >= 0) {
      std::array<char, machine_link::kMaxPayload> buf{};
      const ssize_t n = recv(s_client, buf.data(), buf.size(), 0);
      if (n > 0) {
        send_frame(qemud_port, machine_link::kData, buf.data(), static_cast<std::uint16_t>(n));
      } else if (n == 0 || errno != EINTR) {
        end_client(false);
        send_frame(qemud_port, machine_link::kClose, nullptr, 0);
      }
    }
  }
}
