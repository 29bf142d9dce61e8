// The host's side of moving a link's frames: reading more of what the
// machine sent, and sending it a frame within a deadline. How frames are
// split is the wire's (wire/link_frame.h), the same at both ends.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "tools/full_transfer.h"
#include "wire/link_frame.h"

namespace emuhost {

// Reads more of the host's side of a link into `in`: empty, or why the
// link ends (the machine closed it, between frames or in one, or the read
// failed).
template <std::size_t Room>
std::string fill_from_machine(link_frame::FrameBuffer<Room>& in, int port) {
  const ssize_t n = in.fill([port](char* at, std::size_t room) { return read(port, at, room); });
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) {
    return {};
  }
  if (n == 0) {
    return in.held().empty() ? "the machine closed the link" : "a frame cut short";
  }
  return std::string("read: ") + std::strerror(errno);
}

// Sends one frame to the machine, header then payload, all of it within
// `seconds` of the first byte; false when the machine is gone or took too
// long.
template <typename Header>
bool send_frame(int port, const Header& header, std::span<const char> payload, int seconds,
                const tools::SendWaits& waits = tools::steady_waits()) {
  const auto deadline = waits.now() + std::chrono::seconds(seconds);
  return tools::send_whole_by(port, &header, sizeof(header), deadline, waits) == sizeof(header) &&
         tools::send_whole_by(port, payload.data(), payload.size(), deadline, waits) == payload.size();
}

}  // namespace emuhost
