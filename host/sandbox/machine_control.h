// The control channel of a machine's run (--machine-control): a stream
// socket in the link directory over which the program that steps the
// machine through cases sets the host's faults for each, so that the
// machine itself never chooses them. One line a command, its words
// separated by tabs, answered with one line:
//
//   case NAME OPTION...   the host's faults become OPTION... (the sandbox's
//                         own host-fault options, as "--fault=w@1:end=3"),
//                         and the record gains a "case" event of NAME
//   -> "ok", or "error: WHAT"
//
// It takes connections one at a time, from any process of the run's user
// (the socket is mode 0600) but the machine's: a connection from the
// machine's process is refused and recorded as "link-refused".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"

namespace sandbox {

// The longest command line it takes; a longer one ends the connection.
inline constexpr std::size_t kMaxControlLine = 4096;

class MachineControl {
 public:
  MachineControl(emuhost::EmulatorHost& host, emuhost::EventLog& events) : host_(host), events_(events) {}
  ~MachineControl() { stop(); }
  MachineControl(const MachineControl&) = delete;
  MachineControl& operator=(const MachineControl&) = delete;

  // Listens at `socket_path` and serves it on a thread of its own. Returns
  // an error text, or an empty one.
  std::string start(const std::string& socket_path);
  // The machine's process id, whose connections are refused; one made
  // before the id is known waits for it.
  void refuse_peer(pid_t pid) { machine_ = pid; }
  // Safe to call more than once.
  void stop();

 private:
  void run();
  void serve(int fd);
  // The answer to one command line.
  std::string command(const std::string& line);

  emuhost::EmulatorHost& host_;
  emuhost::EventLog& events_;
  emuhost::Listener listener_;
  std::atomic<pid_t> machine_{0};  // 0 while not yet known
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sandbox
