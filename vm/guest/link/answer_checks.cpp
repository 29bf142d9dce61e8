/*
 * Checks run from the general to the particular, and the first that fails returns its text; an
 * empty string means the answer passed. The value's range and the payload come first, then the
 * channel, then what each kind of request allows. Nothing is kept between calls, so the caller
 * supplies all the state that is judged.
 */
#include "vm/guest/link/answer_checks.h"

namespace guest_link::device {

namespace {

// The errors a reply may carry, as the kernel's own are.
constexpr std::int32_t kLargestErrno = 4095;

bool is_errno(std::int32_t value) { return value < 0 && value >= -kLargestErrno; }

}  // namespace

std::string wrong_answer(const Waiting& waiting, const pipe_link::FrameHeader& answer, std::size_t payload,
                         bool warm_up_open, bool channel_in_use) {
  const std::int32_t value = answer.value;
  const bool error = is_errno(value);
  if (value < 0 && !error) {
    return "an error of " + std::to_string(value);
  }
  if (pipe_link::is_read(waiting.kind)) {
    // A read answered 60 must carry 60 bytes; one answered -11 must carry none. Any negative value
    // left here is an errno, so the cast never sees one.
    if (error ? payload != 0 : static_cast<std::size_t>(value) != payload) {
      return "a read's answer of " + std::to_string(value) + " with " + std::to_string(payload) + " bytes";
    }
    if (payload > waiting.size) {
      return "a read given " + std::to_string(payload) + " bytes of " + std::to_string(waiting.size) + " asked";
    }
  } else if (payload != 0) {
    return "an answer with " + std::to_string(payload) + " bytes";
  }
  // An open learns its channel from the answer, so only the other kinds have one to match.
  if (waiting.kind != pipe_link::kOpen && answer.channel != waiting.channel) {
    return "an answer on channel " + std::to_string(answer.channel) + " to a request on " +
           std::to_string(waiting.channel);
  }
  if (error) {
    return "";
  }
  switch (waiting.kind) {
    case pipe_link::kOpen:
      if (value != 0 || (answer.channel == 0 && !warm_up_open) || channel_in_use) {
        return "an open answered " + std::to_string(value) + " with channel " + std::to_string(answer.channel);
      }
      return "";
    case pipe_link::kRead:
    case pipe_link::kReadNow:
      return "";  // its count and bytes, checked above
    case pipe_link::kWrite:
      // A short write passes, even one of 0; negative values have returned already, so the cast
      // keeps the number.
      return static_cast<std::uint32_t>(value) <= waiting.size
                 ? ""
                 : "a write of " + std::to_string(waiting.size) + " bytes answered " + std::to_string(value);
    case pipe_link::kPoll:
      return value == 0 || value == pipe_link::kPollReadable ? "" : "a poll answered " + std::to_string(value);
    default:
      return value == 0 ? "" : "a release answered " + std::to_string(value);
  }
}

}  // namespace guest_link::device
