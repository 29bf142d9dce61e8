// The qemud socket of a machine's guest, served from outside the machine:
// the guest's link passes every connection to its /dev/socket/qemud over one
// stream (a virtio-serial port) as frames (qemud_link_protocol.h), many at
// once; this side checks each frame and makes each connection one of its
// own to the simulator's qemud relay, so the relay and its faults see the
// guest's clients as they would in the sandbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "host/link/link_stream.h"
#include "host/link/qemud_link_protocol.h"
#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

// The link's frames and connections, without its transport.
class QemudLinkSession {
 public:
  // Sends one frame to the machine; false when the machine is gone.
  using Send = std::function<bool(const qemud_link::FrameHeader&, std::span<const char>)>;
  // A new connection to the relay, or -1.
  using Connect = std::function<int()>;

  QemudLinkSession(Send send, Connect connect);
  ~QemudLinkSession();
  QemudLinkSession(const QemudLinkSession&) = delete;
  QemudLinkSession& operator=(const QemudLinkSession&) = delete;

  // What is wrong with a header on its own; empty when nothing is.
  static std::string check_header(const qemud_link::FrameHeader& header);
  // Takes a frame whose header passed check_header and whose payload was
  // read whole. Returns the reason the link ends, or an empty text.
  std::string take(const qemud_link::FrameHeader& header, std::span<const char> payload);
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
  std::map<std::uint32_t, int> relays_;
  std::uint32_t latest_ = 0;
};

class QemudLink {
 public:
  // The longest the link waits for the relay to take a connection's bytes;
  // past it the connection is reset.
  static constexpr int kRelaySendDeadlineS = 1;

  // `relay_path` is the simulator's qemud socket.
  QemudLink(std::string relay_path, EventLog& events);
  ~QemudLink();
  QemudLink(const QemudLink&) = delete;
  QemudLink& operator=(const QemudLink&) = delete;

  // Listens at `socket_path` for the machine's port and serves the one
  // connection made there. Returns an error text, or an empty one.
  std::string start(const std::string& socket_path) { return stream_.start(socket_path); }
  // The machine's process id (LinkStream::expect_peer).
  void expect_peer(pid_t pid) { stream_.expect_peer(pid); }
  // Shuts the stream first, then waits for the link's thread.
  void stop() { stream_.stop(); }

 private:
  std::string serve(int port, const std::atomic<bool>& stopping);
  // A new connection to the relay, or -1.
  int connect_relay() const;

  std::string relay_path_;
  LinkStream stream_;
};

}  // namespace emuhost
