// The pipe device of a machine's guest, served from outside the machine:
// the guest's link serves the device's file to its own kernel and passes
// the device's operations over one stream (a virtio-serial port) as frames
// (pipe_link_protocol.h); this side reads them, has PipeLinkSession check
// and carry them out, and sends the answers.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "host/link/link_stream.h"
#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"

namespace emuhost {

class PipeLink {
 public:
  PipeLink(EmulatorHost& host, EventLog& events);
  ~PipeLink();
  PipeLink(const PipeLink&) = delete;
  PipeLink& operator=(const PipeLink&) = delete;

  // Listens at `socket_path` for the machine's port and serves the one
  // connection made there on a thread of its own. Returns an error text,
  // or an empty one.
  std::string start(const std::string& socket_path);
  // The machine's process id (LinkStream::expect_peer).
  void expect_peer(pid_t pid) { stream_.expect_peer(pid); }
  // Shuts the stream first, so that a machine that stops reading cannot
  // hold it, then waits for the thread. Safe to call more than once.
  void stop();

 private:
  // Serves the connected stream until the link ends; returns why.
  std::string serve(int port, const std::atomic<bool>& stopping);
  std::string serve_frames(int port, const std::atomic<bool>& stopping);

  EmulatorHost& host_;
  int wakeup_ = -1;  // an eventfd: some channel may have become readable
  std::mutex ready_mutex_;
  std::set<unsigned> ready_;
  LinkStream stream_;
};

}  // namespace emuhost
