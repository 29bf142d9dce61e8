// The host's answers checked against the requests they answer: an answer
// tied to its request, within what that request may be given. Anything
// else is a host this guest cannot speak with, and the link ends.
#pragma once

#include <cuse_lowlevel.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/guest/link/pipe_link_client.h"
#include "wire/pipe_link_protocol.h"

namespace guest_link::device {

// A request sent on to the host (or queued for it) and not yet answered.
// `req` is null for a release the server makes itself.
struct Waiting {
  fuse_req_t req;
  pipe_link::Kind kind;
  std::uint32_t channel;
  Caller caller;       // whose turn it goes in, and whose share it counts against
  std::uint32_t size;  // a read's bytes asked, a write's bytes sent, a poll's value
};

// What is wrong with `answer` (and its `payload` bytes) to `waiting`, or
// "". An open's answer is checked against more: whether its opener is the
// link's own warm-up, whose channel is 0 and never the host's, and whether
// the channel it gives is open already.
std::string wrong_answer(const Waiting& waiting, const pipe_link::FrameHeader& answer, std::size_t payload,
                         bool warm_up_open, bool channel_in_use);

}  // namespace guest_link::device
