// The host's end of a guest link's port, played by a test: the whole frames
// the guest has sent, split as every end splits them (wire/link_frame.h),
// and the frames the host sends back. The test's `turn` runs the guest's
// side, which writes more once the socket has room.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/link_frame.h"

namespace fakes {

template <typename Header>
struct HostFrame {
  Header header;
  std::string payload;
  std::uint64_t end = 0;  // the port's bytes the host had read at its end
};

template <typename Header>
class HostPort {
 public:
  explicit HostPort(std::size_t max_payload) : max_payload_(max_payload) {}

  int fd = -1;

  // The whole frames the guest has sent since the last call.
  template <typename Turn>
  std::vector<HostFrame<Header>> takes(Turn turn) {
    turn();
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      inbox_.append(buf, static_cast<std::size_t>(n));
      turn();
    }
    std::vector<HostFrame<Header>> frames;
    for (;;) {
      const auto frame = link_frame::next_frame<Header>(std::span<const char>(inbox_.data(), inbox_.size()),
                                                        max_payload_, [](const Header&) { return ""; });
      if (frame.status != link_frame::Status::kWhole) {
        break;
      }
      parsed_ += frame.size;
      frames.push_back({frame.header, std::string(frame.payload.data(), frame.payload.size()), parsed_});
      inbox_.erase(0, frame.size);
    }
    return frames;
  }

  // Sends a frame to the guest, whole; false when the socket did not take it.
  template <typename Turn>
  bool sends(const Header& header, const std::string& payload, Turn turn) {
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes += payload;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    turn();
    return whole;
  }

  std::uint64_t parsed() const { return parsed_; }

  // Forgets what was read, as a new link's host would.
  void restart() {
    inbox_.clear();
    parsed_ = 0;
  }

 private:
  std::size_t max_payload_;
  std::string inbox_;
  std::uint64_t parsed_ = 0;  // the bytes of every whole frame read
};

}  // namespace fakes
