// The stream of one of a machine's links (a virtio-serial port's back end):
// a listener at a path, the one connection the machine makes there, and the
// thread that serves it. Stopping shuts the stream before it waits for the
// thread, so a machine that stops reading or writing holds nothing up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "host/link/link_transport.h"
#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

class LinkStream {
 public:
  // The longest a send of one frame to the machine may take, from its
  // first byte to its last (emuhost::send_frame): a machine that has not
  // taken it whole by then loses its link as one that takes no answers.
  static constexpr int kSendDeadlineS = 5;
  // Sends one frame to the machine within kSendDeadlineS; both links send
  // every frame with this.
  template <typename Header>
  static bool send_to_machine(int port, const Header& header, std::span<const char> payload,
                              const tools::SendWaits& waits = tools::steady_waits()) {
    return emuhost::send_frame(port, header, payload, kSendDeadlineS, waits);
  }

  // Serves the connected stream until the link ends; returns why, which is
  // recorded as a "link-end" event of link `name`.
  using Serve = std::function<std::string(int port, const std::atomic<bool>& stopping)>;

  LinkStream(const char* name, EventLog& events, Serve serve);
  ~LinkStream();
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  // Listens at `socket_path`, a socket that only this run's user may
  // connect to, and serves on a thread of its own the first connection made
  // there by the machine's process (expect_peer). Returns an error text, or
  // an empty one.
  std::string start(const std::string& socket_path);
  // The process id of the machine, once the sandbox has started it: a
  // connection from any other process is refused and recorded as
  // "link-refused", and one made before the id is known waits for it. -1
  // when the machine could not be started, which refuses every connection.
  void expect_peer(pid_t pid);
  // Safe to call more than once.
  void stop();

 private:
  void run();
  // The next connection from the expected peer; -1 once stopping.
  int accept_peer();

  const char* name_;
  EventLog& events_;
  Serve serve_;
  Listener listener_;
  std::atomic<pid_t> peer_{0};  // 0 while not yet known
  std::atomic<int> port_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace emuhost
