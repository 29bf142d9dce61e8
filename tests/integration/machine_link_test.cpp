// The sandbox's links to a machine (--machine-link), with this test playing
// the machine: it speaks on the two streams what a guest's link would pass
// over its virtio-serial ports, FUSE messages on one and qemud frames on the
// other, so the host's side is held here without booting one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/machine_link_protocol.h"
#include "tests/integration/sandbox_harness.h"

using harness::SandboxRun;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

using machine_link::FrameHeader;

// A run whose guest command is no machine at all: the test is the machine.
struct LinkedRun {
  explicit LinkedRun(std::vector<std::string> options = {}) {
    options.push_back("--machine-link=" + links.path);
    run = std::make_unique<SandboxRun>(options, std::vector<std::string>{"/bin/sleep", "30"}, 40);
  }
  ~LinkedRun() {
    for (const int fd : streams) {
      (void)close(fd);
    }
  }
  LinkedRun(const LinkedRun&) = delete;
  LinkedRun& operator=(const LinkedRun&) = delete;
  // A connection to one of the link's streams, once the sandbox listens;
  // closed with the run.
  int connect(const char* name) {
    if (!run->wait_for("guest-exec", 1, 10)) {
      return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = links.path + "/" + name;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      (void)close(fd);
      return -1;
    }
    streams.push_back(fd);
    return fd;
  }
  harness::TempDir links;
  std::vector<int> streams;
  std::unique_ptr<SandboxRun> run;
};

bool write_all(int fd, const void* data, std::size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Reads `size` bytes, waiting at most 10 s for each piece; false at the end
// of the stream or on the wait.
bool read_all(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) {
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

// True when the other end closes the stream within 10 s.
bool ends(int fd) {
  char byte = 0;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 10'000) == 1 && read(fd, &byte, 1) == 0;
}

void send_frame(int fd, machine_link::FrameKind kind, std::uint8_t connection, const std::string& data = "") {
  const FrameHeader header{kind, connection, static_cast<std::uint16_t>(data.size())};
  ASSERT_TRUE(write_all(fd, &header, sizeof(header)));
  ASSERT_TRUE(data.empty() || write_all(fd, data.data(), data.size()));
}

struct Frame {
  int kind = -1;
  int connection = -1;
  std::string data;
};

Frame next_frame(int fd) {
  FrameHeader header{};
  Frame frame;
  if (!read_all(fd, &header, sizeof(header))) {
    return frame;
  }
  frame.data.resize(header.length);
  if (read_all(fd, frame.data.data(), header.length)) {
    frame.kind = header.kind;
    frame.connection = header.connection;
  }
  return frame;
}

// The kernel's first request of a FUSE server, as a guest kernel sends it.
void send_init(int fd, std::uint64_t unique) {
  struct {
    fuse_in_header header;
    fuse_init_in init;
  } request{};
  request.header.len = sizeof(request);
  request.header.opcode = FUSE_INIT;
  request.header.unique = unique;
  request.init.major = FUSE_KERNEL_VERSION;
  request.init.minor = 31;
  request.init.max_readahead = 131072;
  ASSERT_TRUE(write_all(fd, &request, sizeof(request)));
}

TEST(MachineLink, PipeDeviceSessionAnswersOverTheStream) {
  LinkedRun linked;
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  send_init(pipe, 7);
  fuse_out_header reply{};
  ASSERT_TRUE(read_all(pipe, &reply, sizeof(reply)));
  EXPECT_EQ(reply.unique, 7U);
  EXPECT_EQ(reply.error, 0);
  ASSERT_GT(reply.len, sizeof(reply));
  std::string body(reply.len - sizeof(reply), '\0');
  ASSERT_TRUE(read_all(pipe, body.data(), body.size()));
  fuse_init_out init{};
  std::memcpy(&init, body.data(), std::min(body.size(), sizeof(init)));
  EXPECT_EQ(init.major, static_cast<std::uint32_t>(FUSE_KERNEL_VERSION));
  // A machine that goes away ends the session; the run ends as it would.
  (void)shutdown(pipe, SHUT_RDWR);
  EXPECT_EQ(linked.run->stop(), 124);
  EXPECT_THAT(linked.run->records("sandbox-end"), SizeIs(1));
}

TEST(MachineLink, PipeStreamOutOfFrameEndsTheSession) {
  const std::vector<std::uint32_t> lengths{8, 39, 1U << 30};
  for (const std::uint32_t length : lengths) {
    LinkedRun linked;
    const int pipe = linked.connect("pipe");
    ASSERT_GE(pipe, 0) << linked.run->error_output();
    fuse_in_header header{};
    header.len = length;
    header.opcode = FUSE_INIT;
    ASSERT_TRUE(write_all(pipe, &header, sizeof(header)));
    EXPECT_TRUE(ends(pipe)) << length;
    EXPECT_EQ(linked.run->stop(), 124) << length;
  }
}

TEST(MachineLink, QemudConnectionsCrossAsFramesOneRelayConnectionEach) {
  LinkedRun linked;
  const int port = linked.connect("qemud");
  ASSERT_GE(port, 0) << linked.run->error_output();
  for (std::uint8_t connection = 1; connection <= 2; ++connection) {
    send_frame(port, machine_link::kOpen, connection);
    send_frame(port, machine_link::kData, connection, "hw-control");
    const Frame answer = next_frame(port);
    EXPECT_EQ(answer.kind, machine_link::kData);
    EXPECT_EQ(answer.connection, connection);
    EXPECT_EQ(answer.data, "OK");
    send_frame(port, machine_link::kData, connection, "0017power:screen_state:wake");
    send_frame(port, machine_link::kClose, connection);
    ASSERT_TRUE(linked.run->wait_for("close", connection, 10));
  }
  EXPECT_THAT(linked.run->commands(), ElementsAre("power:screen_state:wake", "power:screen_state:wake"));
  EXPECT_THAT(linked.run->records("qemud-connect"), SizeIs(2));
}

TEST(MachineLink, StaleFramesAreDroppedAndAResetCrossesAsAReset) {
  {
    LinkedRun linked;
    const int port = linked.connect("qemud");
    ASSERT_GE(port, 0) << linked.run->error_output();
    send_frame(port, machine_link::kOpen, 1);
    // A newer connection ends the older one; what still comes for it is stale.
    send_frame(port, machine_link::kOpen, 2);
    send_frame(port, machine_link::kData, 1, "hw-control");
    send_frame(port, machine_link::kData, 2, "hw-control");
    const Frame answer = next_frame(port);
    EXPECT_EQ(answer.connection, 2);
    EXPECT_EQ(answer.data, "OK");
    send_frame(port, machine_link::kData, 1, "0017power:screen_state:wake");
    send_frame(port, machine_link::kData, 2, "001apower:screen_state:standby");
    send_frame(port, machine_link::kClose, 2);
    ASSERT_TRUE(linked.run->wait_for("command", 1, 10));
    EXPECT_THAT(linked.run->commands(), ElementsAre("power:screen_state:standby"));
  }
  {
    // The relay hangs up with bytes of the client's still unread, which a
    // local socket's peer sees as a reset.
    LinkedRun linked({"--qemud-take=4"});
    const int port = linked.connect("qemud");
    ASSERT_GE(port, 0) << linked.run->error_output();
    send_frame(port, machine_link::kOpen, 1);
    send_frame(port, machine_link::kData, 1, "hw-control");
    ASSERT_TRUE(linked.run->wait_for("qemud-hang-up", 1, 10));
    const Frame end = next_frame(port);
    EXPECT_EQ(end.kind, machine_link::kClose);
    EXPECT_EQ(end.data, "r") << "the relay's reset";
  }
  {
    LinkedRun linked({"--qemud=none"});
    const int port = linked.connect("qemud");
    ASSERT_GE(port, 0) << linked.run->error_output();
    send_frame(port, machine_link::kOpen, 1);
    send_frame(port, machine_link::kData, 1, "hw-control");
    const Frame end = next_frame(port);
    EXPECT_EQ(end.kind, machine_link::kClose);
    EXPECT_THAT(end.data, IsEmpty()) << "a plain hang-up";
  }
}

TEST(MachineLink, LinkDirectoryThatIsNotThereIsRefusedByName) {
  SandboxRun run({"--machine-link=/nonexistent/links"}, {"/bin/true"});
  EXPECT_EQ(run.wait_exit(10), 125);
  EXPECT_THAT(run.error_output(), ::testing::HasSubstr("/nonexistent/links/pipe"));
}

TEST(MachineLink, QemudFrameOutOfFrameEndsTheLink) {
  LinkedRun linked;
  const int port = linked.connect("qemud");
  ASSERT_GE(port, 0) << linked.run->error_output();
  const FrameHeader header{machine_link::kData, 0, machine_link::kMaxPayload + 1};
  ASSERT_TRUE(write_all(port, &header, sizeof(header)));
  EXPECT_TRUE(ends(port));
}

}  // namespace
