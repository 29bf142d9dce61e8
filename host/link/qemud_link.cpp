#include "host/link/qemud_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/link/link_transport.h"
#include "host/link/qemud_link_session.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

using qemud_link::FrameHeader;

QemudLink::QemudLink(std::string relay_path, EventLog& events)
    : relay_path_(std::move(relay_path)),
      stream_("qemud", events, [this](int port, const std::atomic<bool>& stopping) { return serve(port, stopping); }) {}

QemudLink::~QemudLink() { stop(); }

int QemudLink::connect_relay() const {
  // The relay holds more connections than the link may open, so a backlog
  // with no room means only that the relay has not yet taken the ends of
  // those the machine has closed: the open waits for it, briefly, and only
  // a relay that takes nothing for that long is a refusal.
  return connect_unix(relay_path_, kRelayConnectWaitMs);
}

std::string QemudLink::serve(int port, const std::atomic<bool>& stopping) {
  // Once the host stops, the stream is shut: what the machine had sent is
  // still taken, and frames to it go nowhere (see PipeLink::serve_frames).
  QemudLinkSession session(
      [port, &stopping](const FrameHeader& header, std::span<const char> payload) {
        return stopping || LinkStream::send_to_machine(port, header, payload) || stopping;
      },
      [this] { return connect_relay(); });
  link_frame::FrameBuffer<sizeof(FrameHeader) + qemud_link::kMaxPayload> in;
  std::vector<pollfd> fds;
  std::vector<std::uint32_t> connections;
  for (;;) {
    fds.assign(1, pollfd{port, POLLIN, 0});
    connections.clear();
    for (const auto& [connection, relay] : session.relays()) {
      fds.push_back(pollfd{relay, POLLIN, 0});
      connections.push_back(connection);
    }
    // Waits without a time-out: stop() shuts the stream, which wakes it.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      return std::string("poll: ") + std::strerror(errno);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !session.relay_readable(connections[i - 1])) {
        return "the machine does not take its frames";
      }
    }
    if (fds[0].revents == 0) {
      continue;
    }
    std::string wrong = emuhost::fill_from_machine(in, port);
    // Every whole frame the read completed, in order.
    for (auto frame = in.next<FrameHeader>(qemud_link::kMaxPayload, QemudLinkSession::check_header);
         wrong.empty() && frame.status != link_frame::Status::kNeedMore;
         frame = in.next<FrameHeader>(qemud_link::kMaxPayload, QemudLinkSession::check_header)) {
      wrong =
          frame.status == link_frame::Status::kBroken ? frame.wrong : session.handle_frame(frame.header, frame.payload);
      in.drop(frame.size);
    }
    if (!wrong.empty()) {
      return stopping ? "the host stopped" : wrong;
    }
  }
}

}  // namespace emuhost
