// The host's side of a machine's qemud link (qemud_link_protocol.h),
// without its transport: every frame from the machine is checked here
// against the protocol and the connections this link has opened, and each
// connection is one of the link's own to the simulator's qemud relay.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "tools/full_transfer.h"
#include "wire/qemud_link_protocol.h"

namespace emuhost {

// The link's frames and connections, without its transport.
class QemudLinkSession {
 public:
  // The longest the link waits for the relay to take one frame's bytes of a
  // connection, from the first to the last; past it the connection is reset.
  static constexpr int kRelaySendDeadlineS = 1;

  // Sends one frame to the machine; false when the machine is gone.
  using Send = std::function<bool(const qemud_link::FrameHeader&, std::span<const char>)>;
  // A new connection to the relay, or -1.
  using Connect = std::function<int()>;

  // `waits` is the clock and the wait for room of the relay's sends.
  QemudLinkSession(Send send, Connect connect, const tools::SendWaits& waits = tools::steady_waits());
  ~QemudLinkSession();
  QemudLinkSession(const QemudLinkSession&) = delete;
  QemudLinkSession& operator=(const QemudLinkSession&) = delete;

  // What is wrong with a header on its own; empty when nothing is.
  static std::string check_header(const qemud_link::FrameHeader& header);
  // Takes a frame whose header passed check_header and whose payload was
  // read whole. Returns the reason the link ends, or an empty text.
  std::string handle_frame(const qemud_link::FrameHeader& header, std::span<const char> payload);
  // The relay connections, by the guest's connection number.
  const std::map<std::uint32_t, int>& relays() const { return relays_; }
  // Passes on what the relay sent on `connection`, or its hang-up. Returns
  // false when the machine is gone.
  bool relay_readable(std::uint32_t connection);

 private:
  bool send(qemud_link::Kind kind, std::uint32_t connection, std::span<const char> payload);
  void end_relay(std::uint32_t connection);

  Send send_;
  Connect connect_;
  const tools::SendWaits& waits_;
  std::map<std::uint32_t, int> relays_;
  std::uint32_t latest_ = 0;
};

}  // namespace emuhost
