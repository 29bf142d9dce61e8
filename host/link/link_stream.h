// The stream of one of a machine's links (a virtio-serial port's back end):
// a listener at a path, the one connection the machine makes there, and the
// thread that serves it. Stopping shuts the stream before it waits for the
// thread, so a machine that stops reading or writing holds nothing up.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

class LinkStream {
 public:
  // The longest a send to the machine may wait for it to take bytes.
  static constexpr int kSendDeadlineS = 5;

  // Serves the connected stream until the link ends; returns why, which is
  // recorded as a "link-end" event of link `name`.
  using Serve = std::function<std::string(int port, const std::atomic<bool>& stopping)>;

  LinkStream(const char* name, EventLog& events, Serve serve);
  ~LinkStream();
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  // Listens at `socket_path` and serves the first connection made there on
  // a thread of its own. Returns an error text, or an empty one.
  std::string start(const std::string& socket_path);
  // Safe to call more than once.
  void stop();

 private:
  void run();

  const char* name_;
  EventLog& events_;
  Serve serve_;
  Listener listener_;
  std::atomic<int> port_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace emuhost
