// The frames of a machine's links, split the one way every end does: the
// host's two links, the guest's link and the fuzzers all split a stream's
// bytes with next_frame, so that what is fuzzed is what ships. The wire is
// both ends' alike; how each end moves its bytes is its own
// (host/link/link_transport.h, vm/guest/link/port.h).
//
// next_frame is pure: over the bytes held so far it gives a whole frame, the
// reason the bytes break the protocol, or that more bytes are needed. The
// header's check comes before any payload is waited for, so a bad header
// ends a link however little of its payload came.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

namespace link_frame {

enum class Status { kWhole, kNeedMore, kBroken };

template <typename Header>
struct Frame {
  Status status = Status::kNeedMore;
  Header header{};
  std::span<const char> payload;  // within the bytes given
  std::size_t size = 0;           // header and payload: the bytes it took
  std::string wrong;              // why, when broken
};

// The frame at the start of `bytes`. `check` gives what is wrong with a
// header, or ""; a payload longer than `max_payload` breaks the protocol
// whatever the check let through.
template <typename Header, typename Check>
Frame<Header> next_frame(std::span<const char> bytes, std::size_t max_payload, Check check) {
  Frame<Header> frame;
  if (bytes.size() < sizeof(Header)) {
    return frame;
  }
  std::memcpy(&frame.header, bytes.data(), sizeof(Header));
  frame.wrong = check(frame.header);
  if (frame.wrong.empty() && frame.header.length > max_payload) {
    frame.wrong = "a frame of " + std::to_string(frame.header.length) + " bytes";
  }
  if (!frame.wrong.empty()) {
    frame.status = Status::kBroken;
    return frame;
  }
  if (bytes.size() - sizeof(Header) < frame.header.length) {
    return frame;
  }
  frame.status = Status::kWhole;
  frame.payload = bytes.subspan(sizeof(Header), frame.header.length);
  frame.size = sizeof(Header) + frame.header.length;
  return frame;
}

// The bytes of a stream not yet taken as frames. Room is at least one
// frame of the largest kind, so a stream that holds a part of one can
// always read the rest.
template <std::size_t Room>
class FrameBuffer {
 public:
  // One read of more of the stream, after the bytes held, by `read(at,
  // room)` (the caller's: the wire does no I/O), which gives what read()
  // would: 0 at the stream's end, -1 with errno, EINTR and EAGAIN among them.
  template <typename Read>
  ssize_t fill(Read read) {
    if (start_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    const ssize_t n = read(bytes_.data() + end_, Room - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
    }
    return n;
  }
  std::span<const char> held() const { return std::span<const char>(bytes_.data() + start_, end_ - start_); }
  // The frame at the start of what is held, as next_frame gives it.
  template <typename Header, typename Check>
  Frame<Header> next(std::size_t max_payload, Check check) const {
    static_assert(Room >= sizeof(Header), "a buffer smaller than a header");
    return next_frame<Header>(held(), std::min(max_payload, Room - sizeof(Header)), check);
  }
  // Forgets the first `size` bytes held: a frame taken.
  void drop(std::size_t size) { start_ += std::min(size, end_ - start_); }

 private:
  std::array<char, Room> bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace link_frame
