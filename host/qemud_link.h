// The qemud socket of a machine's guest, served from outside the machine:
// the guest's link passes each connection to its /dev/socket/qemud over one
// stream (a virtio-serial port), and this side makes each a connection of
// its own to the simulator's qemud relay, so the relay and its faults see
// the guest's clients as they would in the sandbox.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace emuhost {

class QemudLink {
 public:
  // `relay_path` is the simulator's qemud socket.
  explicit QemudLink(std::string relay_path);
  ~QemudLink();
  QemudLink(const QemudLink&) = delete;
  QemudLink& operator=(const QemudLink&) = delete;

  // Listens at `socket_path` for the machine's port and serves the one
  // connection made there. Returns an error text, or an empty one.
  std::string start(const std::string& socket_path);
  void stop();

 private:
  void run();

  std::string relay_path_;
  std::string socket_path_;
  int listener_ = -1;
  std::atomic<int> port_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace emuhost
