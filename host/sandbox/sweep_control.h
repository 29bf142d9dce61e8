// The control channel of a machine's run (--sweep-control): a stream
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
// Who may connect: the socket is mode 0600, and each connection's peer must
// be a process of the run's own user in the sandbox's own PID namespace.
// The machine, and every process it starts, lives in the guest's PID
// namespace, which none of them can leave: so the namespace refuses the
// machine's whole process tree, a child or a daemon of it as much as the
// machine itself, and needs no process id to compare with, nor waits for
// one. A refused connection is recorded as "link-refused".
//
// Up to kMaxControlConnections are served at once, each in turn as its
// lines come, so that one connection cannot hold another's command: a line
// must be whole (its newline come) within kControlLineMs of its first byte,
// and a connection past the bound is answered "error: too many
// connections" and closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/sandbox/control_lines.h"
#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"

namespace sandbox {

// Connections served at once: the sweep's driver needs one a run.
inline constexpr std::size_t kMaxControlConnections = 8;

class SweepControl {
 public:
  SweepControl(emuhost::EmulatorHost& host, emuhost::EventLog& events) : host_(host), events_(events) {}
  ~SweepControl() { stop(); }
  SweepControl(const SweepControl&) = delete;
  SweepControl& operator=(const SweepControl&) = delete;

  // Listens at `socket_path` and serves it on a thread of its own. Returns
  // an error text, or an empty one.
  std::string start(const std::string& socket_path);
  // Safe to call more than once.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    ControlLines lines;
  };

  void run();
  // Takes one connection from the listener: served, refused or turned away.
  void accept_one();
  // Takes what `c` sent and answers its whole lines; false when it ends.
  bool serve(Connection& c);
  // Whether `fd`'s peer may set the host's faults.
  bool allowed(int fd, pid_t& pid) const;
  // The answer to one command line.
  std::string command(const std::string& line);

  emuhost::EmulatorHost& host_;
  emuhost::EventLog& events_;
  emuhost::Listener listener_;
  int wakeup_ = -1;  // an eventfd that stop() writes
  std::vector<Connection> connections_;
  bool accepts_failing_ = false;
  std::thread thread_;
};

}  // namespace sandbox
