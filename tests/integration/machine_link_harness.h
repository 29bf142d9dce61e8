// The test as a machine on the sandbox's links (--machine-link): a run with
// no machine of its own, the two streams a guest's link would connect, and
// the frames of both protocols sent and read as a guest's link does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/simulator/unix_socket.h"
#include "tests/integration/sandbox_harness.h"
#include "tools/full_transfer.h"
#include "wire/pipe_link_protocol.h"
#include "wire/qemud_link_protocol.h"

namespace machine {

// A run whose guest command is no machine at all: the test is the machine.
// The links take connections only from the guest's process, so the guest
// (link_peer.py) makes them and passes them to the test.
struct LinkedRun {
  explicit LinkedRun(std::vector<std::string> options = {});
  ~LinkedRun();
  LinkedRun(const LinkedRun&) = delete;
  LinkedRun& operator=(const LinkedRun&) = delete;
  // A connection to one of the link's streams, made by the guest; closed
  // with the run. -1 when none could be made.
  int connect(const char* name);
  harness::TempDir links;
  std::vector<int> streams;
  std::unique_ptr<harness::SandboxRun> run;

 private:
  emuhost::Listener control_;  // where the guest's peer connects
  int peer_ = -1;              // that connection
};

// A connection to `path` made by this process itself, not the machine's;
// -1 when none could be made.
int connect_directly(const std::string& path);

// Reads `size` bytes, waiting at most `wait_ms` (10 s) for each piece;
// false at the end of the stream or on the wait.
bool read_all(int fd, void* data, std::size_t size, int wait_ms = 10'000);
// True when the other end closes the stream within 10 s; what it sent
// before is read and dropped.
bool ends(int fd);

// A frame in one send, so that a host that ends the link on its header
// cannot make the send of its payload fail.
template <typename Header>
void send_whole_frame(int fd, const Header& header, const std::string& data) {
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes += data;
  ASSERT_EQ(tools::send_whole(fd, bytes.data(), bytes.size()), bytes.size());
}

// The next frame from the host, header and payload; false when none came
// whole within the reads' waits.
template <typename Header>
bool next_whole_frame(int fd, Header& header, std::string& data, std::size_t max, int wait_ms = 10'000) {
  if (!read_all(fd, &header, sizeof(header), wait_ms) || header.length > max) {
    return false;
  }
  data.resize(header.length);
  return read_all(fd, data.data(), header.length, wait_ms);
}

// --- The pipe link ---

struct Answer {
  int kind = -1;
  std::uint32_t channel = 0;
  std::uint32_t request = 0;
  std::int32_t value = 0;
  std::string data;
};

void send_pipe(int fd, pipe_link::Kind kind, std::uint32_t channel, std::uint32_t request, std::int32_t value = 0,
               const std::string& data = "");
Answer next_answer(int fd);
// Opens a channel and binds it to `service` with requests `request` and
// `request` + 1; its number, or 0.
std::uint32_t open_channel(int pipe, const std::string& service, std::uint32_t request);

std::string le32(std::uint32_t value);
// The misc service request for `count` random bytes, as seedwell frames it.
std::string misc_request(unsigned count);

// --- The qemud link ---

struct Frame {
  int kind = -1;
  std::uint32_t connection = 0;
  std::string data;
};

void send_qemud(int fd, qemud_link::Kind kind, std::uint32_t connection, const std::string& data = "");
// The next qemud frame, each read waiting at most `wait_ms`; kind -1 when none came.
Frame next_frame(int fd, int wait_ms = 10'000);

}  // namespace machine
