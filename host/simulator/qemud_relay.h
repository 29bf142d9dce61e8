// The emulator's qemud relay, as the guest sees it: a stream socket named
// "qemud" in the platform's reserved socket directory. A client sends the
// bare name of a host service and gets "OK" and the service's traffic, or two
// other bytes and the end of the stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/simulator/emulator_host.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

class QemudRelay {
 public:
  QemudRelay(EmulatorHost& host, std::string socket_path);
  ~QemudRelay();
  QemudRelay(const QemudRelay&) = delete;
  QemudRelay& operator=(const QemudRelay&) = delete;

  // Creates the socket and starts accepting; each client is served on a
  // thread of its own, which ends with the connection. Returns an error
  // text, or an empty one on success.
  std::string start();
  void stop();

  // Clients served at once, each on a thread of its own: a machine's qemud
  // link holds at most 64 of them, and local clients have the rest.
  static constexpr unsigned kMaxClients = 128;
  // The name each client's thread carries, so that its threads can be told
  // from the process's others (libfuse's workers come and go on their own).
  static constexpr const char* kClientThreadName = "qemud-client";
  // Connections made and not yet accepted. A client that has connected and
  // closed again still waits here until the relay takes it (and finds it
  // ended), so a churn of short connections can fill a backlog of
  // kMaxClients while far fewer are live: the room is for those, and only a
  // burst of 4,096 connections at once is refused.
  static constexpr int kBacklog = 4096;

 private:
  // Waits until fewer than kMaxClients threads are left, joining those
  // that have finished; false once stopping.
  bool wait_for_room();
  // Joins the client threads that have finished; the lock is held.
  void join_finished();
  void accept_loop();
  void serve(int client);
  // Once stopping: takes what `client` has already written on `channel`,
  // without waiting, and records a cut when there was more than the relay
  // takes at its end.
  void drain(int client, unsigned channel, std::size_t budget);

  EmulatorHost& host_;
  std::string socket_path_;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Client threads not yet joined, by a number of the relay's own, and
  // those of them that have finished serving; the acceptor joins these
  // before it takes another client, and stop() joins them all.
  std::mutex clients_mutex_;
  std::condition_variable clients_done_;
  std::map<unsigned, std::thread> clients_;
  std::vector<unsigned> finished_;
  unsigned next_client_ = 0;
};

}  // namespace emuhost
