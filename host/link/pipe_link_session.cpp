#include "host/link/pipe_link_session.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace emuhost {

using pipe_link::FrameHeader;

namespace {

// The pipe device's file, as the machine's guest names it to its kernel.
constexpr const char* kDeviceName = "pipe";

}  // namespace

PipeLinkSession::PipeLinkSession(EmulatorHost& host, Send send) : host_(host), send_(std::move(send)) {}

// end() uses host_, which is a reference, so the host must outlive the session.
PipeLinkSession::~PipeLinkSession() { end(); }

std::string PipeLinkSession::check_header(const FrameHeader& header) {
  if (header.reserved[0] != 0 || header.reserved[1] != 0 || header.reserved[2] != 0) {
    return "reserved bytes not zero";
  }
  const bool has_payload = header.kind == pipe_link::kWrite;
  switch (header.kind) {
    case pipe_link::kOpen:
      if (header.channel != 0) {
        return "an open names a channel";
      }
      break;
    case pipe_link::kWrite:
      if (header.length == 0 || header.length > pipe_link::kMaxWrite) {
        return "a write of " + std::to_string(header.length) + " bytes";
      }
      break;
    case pipe_link::kRead:
    case pipe_link::kReadNow:
      if (header.value <= 0 || static_cast<std::uint32_t>(header.value) > pipe_link::kMaxRead) {
        return "a read of " + std::to_string(header.value) + " bytes";
      }
      break;
    case pipe_link::kPoll:
      if (header.value != 0 && header.value != pipe_link::kPollNotify) {
        return "a poll with value " + std::to_string(header.value);
      }
      break;
    case pipe_link::kInterrupt:
    case pipe_link::kRelease:
      break;
    default:
      return "unknown kind " + std::to_string(header.kind);
  }
  if (!has_payload && header.length != 0) {
    return "a payload of " + std::to_string(header.length) + " bytes on kind " + std::to_string(header.kind);
  }
  const bool has_value = pipe_link::is_read(header.kind) || header.kind == pipe_link::kPoll;
  if (!has_value && header.value != 0) {
    return "a value on kind " + std::to_string(header.kind);
  }
  return {};
}

void PipeLinkSession::send(pipe_link::Kind kind, unsigned channel, std::uint32_t request, std::int32_t value,
                           std::span<const char> payload) {
  const FrameHeader header{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())};
  // Once a send has failed the machine is gone: nothing more is tried, and
  // handle_frame() and serve_readable() end the link.
  if (!send_failed_ && !send_(header, payload)) {
    send_failed_ = true;
  }
}

void PipeLinkSession::answer(unsigned channel, std::uint32_t request, std::int32_t value,
                             std::span<const char> payload) {
  send(pipe_link::kAnswer, channel, request, value, payload);
}

// Returns false while the read must go on waiting, and true once its answer was handed to send(),
// even if that failed. The caller takes a finished read out of reads_. A result of 5 goes out as
// value 5 with 5 bytes, one of -11 as value -11 with no payload.
bool PipeLinkSession::finish(std::uint32_t request, const EmulatorHost::Read& read) {
  std::array<char, pipe_link::kMaxRead> buf;
  const auto done = host_.try_finish_read(read, buf.data());
  if (!done) {
    return false;
  }
  const std::int32_t value = static_cast<std::int32_t>(*done);
  answer(read.id, request, value, std::span<const char>(buf.data(), value > 0 ? static_cast<std::size_t>(value) : 0));
  return true;
}

void PipeLinkSession::admit_read(const FrameHeader& header, bool may_wait) {
  std::array<char, pipe_link::kMaxRead> buf;
  EmulatorHost::Read waits;
  const auto admitted =
      host_.admit_read(header.channel, static_cast<std::size_t>(header.value), may_wait, buf.data(), waits);
  if (admitted.how == EmulatorHost::ReadAdmission::How::kWaits) {
    reads_.emplace(header.request, waits);
    return;
  }
  answer(header.channel, header.request, static_cast<std::int32_t>(admitted.value),
         std::span<const char>(buf.data(), admitted.bytes));
}

std::string PipeLinkSession::handle_frame(const FrameHeader& header, std::span<const char> payload) {
  std::string wrong = perform_operation(header, payload);
  // A broken protocol rule is reported in preference to a failed send.
  if (wrong.empty() && send_failed_) {
    return "the machine does not take its answers";
  }
  return wrong;
}

std::string PipeLinkSession::perform_operation(const FrameHeader& header, std::span<const char> payload) {
  if (header.kind == pipe_link::kOpen) {
    if (++opens_ == host_.pipe_link_end()) {
      return "the host ends the link at the machine's open " + std::to_string(opens_);
    }
    if (channels_.size() >= pipe_link::kMaxChannels) {
      answer(0, header.request, -EMFILE);
      return {};
    }
    const int opened = host_.pipe_open(kDeviceName);
    if (opened > 0) {
      channels_.insert(static_cast<unsigned>(opened));
    }
    answer(opened > 0 ? static_cast<unsigned>(opened) : 0, header.request, opened > 0 ? 0 : opened);
    return {};
  }
  const unsigned id = header.channel;
  if (channels_.count(id) == 0) {
    return "channel " + std::to_string(id) + " is not open";
  }
  switch (header.kind) {
    case pipe_link::kWrite:
      answer(id, header.request, static_cast<std::int32_t>(host_.pipe_write(id, payload.data(), payload.size())));
      return {};
    case pipe_link::kRead: {
      if (waiting(header.request)) {
        return "request " + std::to_string(header.request) + " is in use";
      }
      // At the bound only a read that would wait is refused: one whose
      // bytes are there is answered, so waiting readers cannot starve it.
      admit_read(header, reads_.size() + polls_.size() < pipe_link::kMaxWaiting);
      return {};
    }
    case pipe_link::kReadNow: {
      // As a read, it may not take the number of a request that waits.
      if (waiting(header.request)) {
        return "request " + std::to_string(header.request) + " is in use";
      }
      // What is there is given, else -EAGAIN. Only a read whose bytes are
      // there counts as a call of the channel's.
      admit_read(header, false);
      return {};
    }
    case pipe_link::kPoll: {
      // A poll replaces the channel's earlier one, but takes no number
      // another request still waits with.
      polls_.erase(id);
      if (header.value == pipe_link::kPollNotify && waiting(header.request)) {
        return "request " + std::to_string(header.request) + " is in use";
      }
      const bool readable = host_.pipe_readable(id);
      if (!readable && header.value == pipe_link::kPollNotify) {
        if (reads_.size() + polls_.size() >= pipe_link::kMaxWaiting) {
          answer(id, header.request, -EAGAIN);
          return {};
        }
        polls_.emplace(id, header.request);
      }
      answer(id, header.request, readable ? pipe_link::kPollReadable : 0);
      // Bytes that came between the look and the registration wake it now.
      // (A send that fails there is kept, and handle_frame() ends the link.)
      (void)serve_readable(id);
      return {};
    }
    case pipe_link::kInterrupt: {
      const auto found = reads_.find(header.request);
      if (found != reads_.end() && found->second.id == id) {
        const EmulatorHost::Read read = found->second;
        reads_.erase(found);
        answer(id, header.request, static_cast<std::int32_t>(host_.interrupt_read(read)));
      }
      return {};
    }
    case pipe_link::kRelease:
      return release(header);
  }
  return {};  // check_header let no other kind through
}

bool PipeLinkSession::waiting(std::uint32_t request) const {
  // polls_ is keyed by channel, so its request numbers have to be searched one by one.
  return reads_.count(request) != 0 ||
         std::any_of(polls_.begin(), polls_.end(), [request](const auto& poll) { return poll.second == request; });
}

std::string PipeLinkSession::release(const FrameHeader& header) {
  const unsigned id = header.channel;
  channels_.erase(id);
  polls_.erase(id);
  // Must come before the loop below: finish() can count on a result only once the host has
  // released the channel. The channel's waiting poll was dropped above without a kReadable.
  host_.pipe_release(id);
  // Reads that still wait on it end as released.
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (it->second.id == id) {
      (void)finish(it->first, it->second);  // a read of a released channel always finishes
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
  answer(id, header.request, 0);
  return {};
}

// Tries the channel's reads in order of request number, not of arrival: 4 goes before 9. The poll
// is looked at last, so it is told only of what is readable after those reads.
bool PipeLinkSession::serve_readable(unsigned id) {
  for (auto it = reads_.begin(); it != reads_.end();) {
    if (it->second.id == id && finish(it->first, it->second)) {
      it = reads_.erase(it);
    } else {
      ++it;
    }
  }
  if (const auto found = polls_.find(id); found != polls_.end() && host_.pipe_readable(id)) {
    const std::uint32_t request = found->second;
    // A notification is given once; the machine has to poll again for another.
    polls_.erase(found);
    send(pipe_link::kReadable, id, request, 0);
  }
  return !send_failed_;
}

// Waiting reads and polls are dropped unanswered. Clearing channels_ makes a second call, such as
// the destructor's, release nothing twice.
void PipeLinkSession::end() {
  reads_.clear();
  polls_.clear();
  for (const unsigned id : channels_) {
    host_.pipe_release(id);
  }
  channels_.clear();
}

}  // namespace emuhost
