// The qemud socket of a machine's guest, served from outside the machine:
// the guest's link passes every connection to its /dev/socket/qemud over one
// stream (a virtio-serial port) as frames (qemud_link_protocol.h), many at
// once; this side checks each frame and makes each connection one of its
// own to the simulator's qemud relay, so the relay and its faults see the
// guest's clients as they would in the sandbox.
#pragma once

#include <atomic>
#include <string>

#include "host/link/link_stream.h"
#include "host/simulator/event_log.h"

namespace emuhost {

class QemudLink {
 public:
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

  // How long an open waits for room in the relay's backlog before the
  // machine is told of a refusal (connect_relay).
  static constexpr int kRelayConnectWaitMs = 1000;

 private:
  std::string serve(int port, const std::atomic<bool>& stopping);
  // A new connection to the relay, or -1.
  int connect_relay() const;

  std::string relay_path_;
  LinkStream stream_;
};

}  // namespace emuhost
