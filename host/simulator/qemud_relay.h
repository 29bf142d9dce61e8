// The emulator's qemud relay, as the guest sees it: a stream socket named
// "qemud" in the platform's reserved socket directory. A client sends the
// bare name of a host service and gets "OK" and the service's traffic, or two
// other bytes and the end of the stream.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "host/simulator/emulator_host.h"
#include "host/simulator/unix_socket.h"

namespace emuhost {

class QemudRelay {
 public:
  QemudRelay(EmulatorHost& host, std::string socket_path);
  ~QemudRelay();
  QemudRelay(const QemudRelay&) = delete;
  QemudRelay& operator=(const QemudRelay&) = delete;

  // Creates the socket and starts serving it: every client from one loop on
  // one thread, as the host's links serve a machine's channels, so that
  // what a client costs is its slot and its descriptor, and a connection
  // counts against the bound exactly while it is open. Returns an error
  // text, or an empty one on success.
  std::string start();
  void stop();

  // Clients served at once: a machine's qemud link holds at most 64 of
  // them, and local clients have the rest. The next one waits in the listen
  // backlog until one has gone.
  static constexpr unsigned kMaxClients = 128;
  // The name of the relay's one thread, by which it can be told from the
  // process's others.
  static constexpr const char* kThreadName = "qemud-relay";
  // Connections made and not yet accepted: the room for a burst of
  // connections while kMaxClients are open; a full backlog refuses more.
  static constexpr int kBacklog = 4096;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    kFree,       // no client in this slot
    kNaming,     // taking the service's name
    kAnswering,  // the second half of a split answer is due at `due`
    kRelaying,   // the client's bytes go to the host's channel
  };
  struct Client {
    Phase phase = Phase::kFree;
    int fd = -1;
    std::size_t budget = 0;  // bytes still taken before the relay hangs up
    std::array<char, 64> name{};
    std::size_t named = 0;
    Clock::time_point due{};  // the end of the naming pause, or the split's second byte
    std::optional<unsigned> channel;
    bool relay = false;  // whether the split answer goes on to relay
  };

  void loop();
  void accept_clients();
  void on_readable(Client& client);
  // One read of the client's; whether another may find more.
  bool take_some(Client& client);
  void on_due(Client& client);
  // The service's name is all there is: answered as the host's faults say.
  void answer(Client& client);
  // Closed before the host records it, so that whoever reads the record
  // knows the client's next write meets a closed socket.
  void end(Client& client);
  // Once stopping: takes what a relaying client has already written,
  // without waiting, and records a cut when there was more than the relay
  // takes at its end.
  void drain(Client& client);

  EmulatorHost& host_;
  std::string socket_path_;
  Listener listener_;
  int wakeup_ = -1;  // an eventfd that stop() writes
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::array<Client, kMaxClients> clients_{};
  unsigned open_ = 0;
  bool accept_failing_ = false;  // an accept failed, and none has succeeded since
  Clock::time_point accept_again_{};
};

}  // namespace emuhost
