#include "host/simulator/qemud_relay.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/simulator/unix_socket.h"
#include "tools/full_transfer.h"

namespace emuhost {
namespace {

// A service name is all that a client sends before the answer; it arrives
// without a terminator, so the relay takes what comes until it names the
// service it offers, or until a short pause.
constexpr int kNamePauseMs = 200;
constexpr std::size_t kMaxName = 64;
// What a client had already written when the relay stops is still taken and
// recorded, up to this much: a client's socket holds no more than its
// buffer, and what crossed must not go missing from the record because the
// run ended first.
constexpr std::size_t kMaxDrain = std::size_t{256} * 1024;

void send_text(int fd, const std::string& text) { (void)tools::send_whole(fd, text.data(), text.size()); }

}  // namespace

QemudRelay::QemudRelay(EmulatorHost& host, std::string socket_path)
    : host_(host), socket_path_(std::move(socket_path)) {}

QemudRelay::~QemudRelay() { stop(); }

std::string QemudRelay::start() {
  // The platform directory has made sure that nothing is in the way.
  // The backlog: see kBacklog.
  if (std::string error = listener_.listen(socket_path_, kBacklog); !error.empty()) {
    return error;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void QemudRelay::stop() {
  if (!listener_.is_open()) {
    return;
  }
  {
    const std::lock_guard lock(clients_mutex_);
    stopping_ = true;
  }
  clients_done_.notify_all();
  listener_.shut_down();
  acceptor_.join();
  // Each client's loop sees stopping_ within its poll interval; no thread
  // is started any more, so the map is this thread's alone.
  for (auto& [id, thread] : clients_) {
    thread.join();
  }
  clients_.clear();
  listener_.close();
}

void QemudRelay::join_finished() {
  for (const unsigned id : finished_) {
    if (const auto found = clients_.find(id); found != clients_.end()) {
      // It has only its return left to make: the join waits for no lock.
      found->second.join();
      clients_.erase(found);
    }
  }
  finished_.clear();
}

bool QemudRelay::wait_for_room() {
  std::unique_lock lock(clients_mutex_);
  for (join_finished(); clients_.size() >= kMaxClients && !stopping_; join_finished()) {
    clients_done_.wait(lock);
  }
  return !stopping_;
}

void QemudRelay::accept_loop() {
  // With kMaxClients served, the next client waits in the listen backlog
  // until one has gone, and a full backlog refuses further ones. A client's
  // thread counts until it has been joined, so the relay never has more
  // than kMaxClients threads, however many come and go.
  bool failing = false;  // an accept failed, and none has succeeded since
  const auto failed = [&](int error) {
    if (!failing) {
      host_.accept_failed(error);
    }
    failing = true;
  };
  while (wait_for_room()) {
    const int client = accept_connection(listener_.fd(), stopping_, failed);
    if (client < 0) {
      return;
    }
    failing = false;
    const std::lock_guard lock(clients_mutex_);
    const unsigned id = next_client_++;
    clients_.emplace(id, std::thread([this, client, id] {
                       (void)pthread_setname_np(pthread_self(), kClientThreadName);
                       serve(client);
                       const std::lock_guard done(clients_mutex_);
                       finished_.push_back(id);
                       clients_done_.notify_all();
                     }));
  }
}

void QemudRelay::serve(int client) {
  // The relay hangs up once it has read `take` bytes, if a limit is set.
  std::size_t budget = host_.qemud_take().value_or(SIZE_MAX);
  std::string name;
  char buf[256];
  while (name != "hw-control" && name.size() < kMaxName && budget > 0 && wait_readable(client, kNamePauseMs)) {
    const ssize_t n = recv(client, buf, std::min(sizeof(buf), budget), 0);
    if (n <= 0) {
      break;
    }
    name.append(buf, static_cast<std::size_t>(n));
    budget -= static_cast<std::size_t>(n);
  }
  if (budget == 0 && name != "hw-control") {
    host_.qemud_hung_up(name);
    (void)close(client);
    return;
  }
  const auto channel = host_.qemud_connect(name);
  const QemudAnswer answer = host_.qemud_answer();
  bool relay = channel.has_value();
  switch (answer) {
    case QemudAnswer::Normal:
    case QemudAnswer::Absent:
      send_text(client, relay ? "OK" : "KO");
      break;
    case QemudAnswer::Lower:
      send_text(client, "ok");
      relay = false;
      break;
    case QemudAnswer::Reversed:
      send_text(client, "KO");
      relay = false;
      break;
    case QemudAnswer::HalfThenEnd:
      send_text(client, "O");
      relay = false;
      break;
    case QemudAnswer::Split:
      send_text(client, "O");
      usleep(100'000);
      send_text(client, relay ? "K" : "O");
      break;
    case QemudAnswer::Extra:
      send_text(client, relay ? "OK and more bytes" : "KO");
      break;
    case QemudAnswer::None:
      relay = false;
      break;
    case QemudAnswer::Reset: {
      // A zero linger time turns the close into a reset.
      const linger abort{1, 0};
      (void)setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      relay = false;
      break;
    }
  }
  while (relay && budget > 0 && !stopping_) {
    if (!wait_readable(client, 100)) {
      continue;
    }
    const ssize_t n = recv(client, buf, std::min(sizeof(buf), budget), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    host_.qemud_bytes(*channel, buf, static_cast<std::size_t>(n));
    budget -= static_cast<std::size_t>(n);
  }
  if (relay && budget > 0 && stopping_) {
    drain(client, *channel, budget);
  }
  // Closed before the host records it, so that whoever reads the record
  // knows the client's next write meets a closed socket.
  (void)close(client);
  if (channel) {
    host_.qemud_closed(*channel);
  }
}

void QemudRelay::drain(int client, unsigned channel, std::size_t budget) {
  char buf[4096];
  std::size_t left = std::min(budget, kMaxDrain);
  while (left > 0) {
    const ssize_t n = recv(client, buf, std::min(sizeof(buf), left), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // all of it taken, or the client's end
    }
    host_.qemud_bytes(channel, buf, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  // Here the drain took its whole bound.
  if (budget > kMaxDrain && recv(client, buf, 1, MSG_DONTWAIT | MSG_PEEK) > 0) {
    host_.qemud_cut(channel, kMaxDrain);
  }
}

}  // namespace emuhost
