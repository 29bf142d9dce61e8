/*
 * Lets a test stand in for a machine: a guest process makes the connections and hands over their
 * descriptors, and helpers turn both protocols' frames into calls. LinkedRun listens on a control
 * socket before it starts the guest; connect() then sends the guest a stream's name and takes the
 * connected descriptor back as SCM_RIGHTS. Send helpers join header and payload into one buffer,
 * and receive helpers rebuild a frame from however many pieces it arrives in. A pipe channel needs
 * two exchanges, an open and a write naming its service, before a test can use it.
 */
#include "tests/integration/machine_link_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace machine {

namespace {

// One connection passed over `control` with its one-byte word: the
// descriptor, or -1 when the guest could not connect.
int receive_connection(int control) {
  char word = 0;
  iovec part{&word, 1};
  // The CMSG macros treat this buffer as a cmsghdr, so it needs that type's alignment.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> space{};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = space.data();
  message.msg_controllen = space.size();
  pollfd p{control, POLLIN, 0};
  // The descriptor rides on exactly one byte, and close-on-exec keeps it out of programs started
  // later.
  if (poll(&p, 1, 10'000) != 1 || recvmsg(control, &message, MSG_CMSG_CLOEXEC) != 1 || word != '+') {
    return -1;
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
    return -1;
  }
  int fd = -1;
  // CMSG_DATA need not be aligned for an int, so the bytes are copied out.
  std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
  return fd;
}

}  // namespace

// The listen comes before the guest starts, so that the guest's connect finds the socket there.
LinkedRun::LinkedRun(std::vector<std::string> options) {
  const std::string control_path = links.path + "/peer";
  (void)control_.listen(control_path);
  options.push_back("--machine-link=" + links.path);
  run = std::make_unique<harness::SandboxRun>(
      options, std::vector<std::string>{"/usr/bin/python3", LINK_PEER, links.path, control_path}, 60);
}

LinkedRun::~LinkedRun() {
  // The run owns these descriptors, so a test may shut one down but must not close it.
  for (const int fd : streams) {
    (void)close(fd);
  }
  if (peer_ >= 0) {
    (void)close(peer_);
  }
}

int LinkedRun::connect(const char* name) {
  // The first call accepts the guest; later calls reuse that connection.
  if (peer_ < 0 && control_.is_open()) {
    pollfd p{control_.fd(), POLLIN, 0};
    if (poll(&p, 1, 10'000) == 1) {
      peer_ = accept4(control_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  if (peer_ < 0 || tools::send_whole(peer_, name, std::strlen(name)) != std::strlen(name)) {
    return -1;
  }
  const int fd = receive_connection(peer_);
  if (fd >= 0) {
    streams.push_back(fd);
  }
  return fd;
}

int connect_directly(const std::string& path) { return emuhost::connect_unix(path); }

bool read_all(int fd, void* data, std::size_t size, int wait_ms) {
  char* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  // A size of 0 is true without a wait, which is how a frame with no payload passes.
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) {
      return false;
    }
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n <= 0) {
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool ends(int fd) {
  std::array<char, 4096> bytes{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) {
      return false;
    }
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    // A peer that closes with bytes unread shows up as a reset, which is an end too.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
    if (n < 0) {
      return false;
    }
  }
}

void send_pipe(int fd, pipe_link::Kind kind, std::uint32_t channel, std::uint32_t request, std::int32_t value,
               const std::string& data) {
  const pipe_link::FrameHeader header{kind, {}, channel, request, value, static_cast<std::uint32_t>(data.size())};
  send_whole_frame(fd, header, data);
}

Answer next_answer(int fd) {
  pipe_link::FrameHeader header{};
  Answer answer;
  // On failure the kind stays -1, which matches no frame.
  if (next_whole_frame(fd, header, answer.data, pipe_link::kMaxRead)) {
    answer = Answer{header.kind, header.channel, header.request, header.value, answer.data};
  }
  return answer;
}

std::uint32_t open_channel(int pipe, const std::string& service, std::uint32_t request) {
  send_pipe(pipe, pipe_link::kOpen, 0, request);
  const Answer opened = next_answer(pipe);
  if (opened.kind != pipe_link::kAnswer || opened.request != request || opened.value != 0 || opened.channel == 0) {
    return 0;
  }
  // The terminating zero is part of the name: "pipe:QemuMiscPipe" is sent as 18 bytes, and the
  // answer must be 18.
  const std::string text = "pipe:" + service + std::string(1, '\0');
  send_pipe(pipe, pipe_link::kWrite, opened.channel, request + 1, 0, text);
  const Answer written = next_answer(pipe);
  return written.value == static_cast<std::int32_t>(text.size()) ? opened.channel : 0;
}

std::string le32(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

std::string misc_request(unsigned count) {
  const std::string text = "get_random=" + std::to_string(count) + std::string(1, '\0');
  return le32(static_cast<std::uint32_t>(text.size())) + text;
}

void send_qemud(int fd, qemud_link::Kind kind, std::uint32_t connection, const std::string& data) {
  // The length field has 16 bits, so the data must be under 65536 bytes.
  const qemud_link::FrameHeader header{kind, 0, static_cast<std::uint16_t>(data.size()), connection};
  send_whole_frame(fd, header, data);
}

Frame next_frame(int fd, int wait_ms) {
  qemud_link::FrameHeader header{};
  Frame frame;
  if (next_whole_frame(fd, header, frame.data, qemud_link::kMaxPayload, wait_ms)) {
    frame = Frame{header.kind, header.connection, frame.data};
  }
  return frame;
}

}  // namespace machine
