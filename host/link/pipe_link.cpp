#include "host/link/pipe_link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "host/link/cpu_budget.h"
#include "host/link/link_transport.h"
#include "host/link/pipe_link_session.h"

namespace emuhost {

using pipe_link::FrameHeader;

PipeLink::PipeLink(EmulatorHost& host, EventLog& events)
    : host_(host),
      stream_("pipe", events, [this](int port, const std::atomic<bool>& stopping) { return serve(port, stopping); }) {}

PipeLink::~PipeLink() { stop(); }

std::string PipeLink::start(const std::string& socket_path) {
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup_ < 0) {
    return std::string("cannot create an eventfd: ") + std::strerror(errno);
  }
  // Called with the host's lock held: it only notes the channel and wakes
  // the link's thread, which answers on the stream itself.
  host_.on_readable([this](unsigned id) {
    {
      const std::lock_guard lock(ready_mutex_);
      ready_.insert(id);
    }
    const std::uint64_t one = 1;
    (void)write(wakeup_, &one, sizeof(one));
  });
  return stream_.start(socket_path);
}

void PipeLink::stop() {
  stream_.stop();
  if (wakeup_ >= 0) {
    host_.on_readable(nullptr);
    (void)close(wakeup_);
    wakeup_ = -1;
  }
}

std::string PipeLink::serve(int port, const std::atomic<bool>& stopping) {
  std::string reason = serve_frames(port, stopping);
  // Nothing is served any more: the host stops noting readable channels,
  // which would otherwise pile up unread for the rest of the run.
  host_.on_readable(nullptr);
  const std::lock_guard lock(ready_mutex_);
  ready_.clear();
  return reason;
}

std::string PipeLink::serve_frames(int port, const std::atomic<bool>& stopping) {
  // Once the host stops, the stream is shut: the machine can send no more,
  // and what it had sent is still taken, so that the record keeps all that
  // crossed. Answers then go nowhere, and one that failed because the
  // stream was shut under it is taken as gone.
  PipeLinkSession session(host_, [port, &stopping](const FrameHeader& header, std::span<const char> payload) {
    return stopping || LinkStream::send_to_machine(port, header, payload) || stopping;
  });
  link_frame::FrameBuffer<sizeof(FrameHeader) + pipe_link::kMaxWrite> in;
  CpuBudget budget;
  for (;;) {
    // Past its share of the processor the machine's frames wait; answers
    // for readable channels still go out meanwhile. What is left once the
    // host stops is bounded by the shut stream, and is taken at once.
    const int hold_ms = stopping ? 0 : budget.wait_ms();
    const auto frame = in.next<FrameHeader>(pipe_link::kMaxWrite,
                                            [](const FrameHeader& h) { return PipeLinkSession::check_header(h); });
    const bool frame_held = hold_ms == 0 && frame.status != link_frame::Status::kNeedMore;
    std::array<pollfd, 2> fds{pollfd{wakeup_, POLLIN, 0}, pollfd{port, POLLIN, 0}};
    // Without a frame to take, waits without a time-out but the budget's:
    // stop() shuts the stream, which wakes it.
    const int wait_ms = frame_held ? 0 : (hold_ms > 0 ? hold_ms : -1);
    if (poll(fds.data(), frame_held || hold_ms > 0 ? 1 : 2, wait_ms) < 0 && errno != EINTR) {
      return std::string("poll: ") + std::strerror(errno);
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)read(wakeup_, &count, sizeof(count));
      std::set<unsigned> ready;
      {
        const std::lock_guard lock(ready_mutex_);
        ready.swap(ready_);
      }
      if (!std::all_of(ready.begin(), ready.end(), [&session](unsigned id) { return session.serve_readable(id); })) {
        return "the machine does not take its answers";
      }
    }
    std::string wrong;
    if (frame_held) {
      wrong =
          frame.status == link_frame::Status::kBroken ? frame.wrong : session.handle_frame(frame.header, frame.payload);
      in.drop(frame.size);
    } else if (hold_ms == 0 && fds[1].revents != 0) {
      wrong = emuhost::fill_from_machine(in, port);
    }
    if (!wrong.empty()) {
      return stopping ? "the host stopped" : wrong;
    }
  }
}

}  // namespace emuhost
