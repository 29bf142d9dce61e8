#include "host/simulator/qemud_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace emuhost {
namespace {

// A service name is all that a client sends before the answer; it arrives
// without a terminator, so the relay takes what comes until it names the
// service it offers, fills the name's room, or pauses this long.
constexpr auto kNamePause = std::chrono::milliseconds(200);
constexpr std::string_view kService = "hw-control";
// The pause between the two halves of a split answer.
constexpr auto kSplitPause = std::chrono::milliseconds(100);
// What a client had already written when the relay stops is still taken and
// recorded, up to this much: a client's socket holds no more than its
// buffer, and what crossed must not go missing from the record because the
// run ended first.
constexpr std::size_t kMaxDrain = std::size_t{256} * 1024;
// Reads of one client's in one round of the loop (4 KiB each).
constexpr int kReadsARound = 16;
// After an accept that failed for the host's own reason (a descriptor
// limit, say): the listener stays readable, and trying again at once would
// only spin.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// The answers are a few bytes to a socket that has had nothing else from
// the relay: they go at once, and a client that has gone loses them.
void send_text(int fd, std::string_view text) { (void)send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL); }

}  // namespace

QemudRelay::QemudRelay(EmulatorHost& host, std::string socket_path)
    : host_(host), socket_path_(std::move(socket_path)) {}

QemudRelay::~QemudRelay() { stop(); }

std::string QemudRelay::start() {
  wakeup_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeup_ < 0) {
    return std::string("cannot create an eventfd: ") + std::strerror(errno);
  }
  // The platform directory has made sure that nothing is in the way.
  // The backlog: see kBacklog.
  if (std::string error = listener_.listen(socket_path_, kBacklog); !error.empty()) {
    return error;
  }
  // Accepted until none is waiting, by the loop that serves every client.
  if (fcntl(listener_.fd(), F_SETFL, fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK) != 0) {
    return "cannot make " + socket_path_ + " non-blocking: " + std::strerror(errno);
  }
  thread_ = std::thread([this] {
    (void)pthread_setname_np(pthread_self(), kThreadName);
    loop();
  });
  return {};
}

void QemudRelay::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)write(wakeup_, &one, sizeof(one));
    thread_.join();
  }
  listener_.close();
  if (wakeup_ >= 0) {
    (void)close(wakeup_);
    wakeup_ = -1;
  }
}

void QemudRelay::loop() {
  // The wakeup, the listener while there is room, then the clients that
  // are read; `slot` says whose each of those is. Only those in use are
  // given to poll(), whose count may not pass the descriptor limit.
  std::array<pollfd, 2 + kMaxClients> fds{};
  std::array<std::size_t, 2 + kMaxClients> slot{};
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    const bool accepting = open_ < kMaxClients && now >= accept_again_;
    std::size_t count = 0;
    fds[count++] = {wakeup_, POLLIN, 0};
    if (accepting) {
      fds[count++] = {listener_.fd(), POLLIN, 0};
    } else if (open_ < kMaxClients) {
      next = std::min(next, accept_again_);
    }
    const std::size_t first_client = count;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const Client& c = clients_[i];
      if (c.phase == Phase::kNaming || c.phase == Phase::kRelaying) {
        slot[count] = i;
        fds[count++] = {c.fd, POLLIN, 0};
      }
      if (c.phase == Phase::kNaming || c.phase == Phase::kAnswering) {
        next = std::min(next, c.due);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    if (poll(fds.data(), count, static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0) {
      if (errno != EINTR) {
        // The host's own trouble (a descriptor limit, say): the loop goes
        // on once it is over, and its clients wait meanwhile.
        (void)poll(nullptr, 0, static_cast<int>(kAcceptBackOff.count()));
      }
      continue;
    }
    for (std::size_t i = first_client; i < count; ++i) {
      if (fds[i].revents != 0 && clients_[slot[i]].fd == fds[i].fd) {
        on_readable(clients_[slot[i]]);
      }
    }
    const Clock::time_point after = Clock::now();
    for (Client& c : clients_) {
      if ((c.phase == Phase::kNaming || c.phase == Phase::kAnswering) && after >= c.due) {
        on_due(c);
      }
    }
    // Accepted last, so that the ends this round has seen make room first.
    if (accepting && fds[1].revents != 0) {
      accept_clients();
    }
  }
  // The run ends: a split answer gets its second half, and what a relaying
  // client had written is taken.
  for (Client& c : clients_) {
    if (c.phase == Phase::kAnswering) {
      on_due(c);
    }
    if (c.phase == Phase::kRelaying) {
      drain(c);
    }
    if (c.phase != Phase::kFree) {
      end(c);
    }
  }
}

void QemudRelay::accept_clients() {
  while (open_ < kMaxClients) {
    const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (accept_failed_for_the_host(errno)) {
        // Recorded once a run of failures, not once a retry.
        if (!accept_failing_) {
          host_.accept_failed(errno);
        }
        accept_failing_ = true;
        accept_again_ = Clock::now() + kAcceptBackOff;
      }
      return;
    }
    accept_failing_ = false;
    Client* slot =
        &*std::find_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.phase == Phase::kFree; });
    *slot = Client{};
    slot->phase = Phase::kNaming;
    slot->fd = fd;
    // The relay hangs up once it has read `take` bytes, if a limit is set.
    slot->budget = host_.qemud_take().value_or(SIZE_MAX);
    slot->due = Clock::now() + kNamePause;
    ++open_;
    on_readable(*slot);
  }
}

void QemudRelay::on_readable(Client& client) {
  // What the client has sent so far, its end included, in one go: a short
  // connection is done with at once, its slot free for the next, and a
  // churn of them never waits in the backlog behind slots of connections
  // that have already ended. At most kReadsARound reads, so that a client
  // that writes as fast as it is read holds up no other.
  for (int i = 0; i < kReadsARound && take_some(client); ++i) {
  }
}

bool QemudRelay::take_some(Client& client) {
  std::array<char, 4096> buf;
  if (client.phase == Phase::kNaming) {
    const std::size_t room = std::min(client.name.size() - client.named, client.budget);
    const ssize_t n = recv(client.fd, client.name.data() + client.named, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      return errno == EINTR;
    }
    if (n <= 0) {
      answer(client);  // what was named before the end, as it was
      return client.phase == Phase::kRelaying;
    }
    client.named += static_cast<std::size_t>(n);
    client.budget -= static_cast<std::size_t>(n);
    client.due = Clock::now() + kNamePause;
    const std::string_view name(client.name.data(), client.named);
    if (name == kService || client.named == client.name.size() || client.budget == 0) {
      answer(client);
      return client.phase == Phase::kRelaying;
    }
    return true;
  }
  if (client.phase != Phase::kRelaying) {
    return false;
  }
  const ssize_t n = recv(client.fd, buf.data(), std::min(buf.size(), client.budget), 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return errno == EINTR;
  }
  if (n <= 0) {
    end(client);
    return false;
  }
  host_.qemud_bytes(*client.channel, buf.data(), static_cast<std::size_t>(n));
  client.budget -= static_cast<std::size_t>(n);
  if (client.budget == 0) {
    end(client);
    return false;
  }
  return true;
}

void QemudRelay::on_due(Client& client) {
  if (client.phase == Phase::kNaming) {
    answer(client);  // the pause ended the name
    return;
  }
  send_text(client.fd, client.relay ? "K" : "O");
  if (client.relay) {
    client.phase = Phase::kRelaying;
  } else {
    end(client);
  }
}

void QemudRelay::answer(Client& client) {
  const std::string name(client.name.data(), client.named);
  if (client.budget == 0 && name != kService) {
    host_.qemud_hung_up(name);
    end(client);  // no channel yet: nothing else to record
    return;
  }
  client.channel = host_.qemud_connect(name);
  bool relay = client.channel.has_value();
  switch (host_.qemud_answer()) {
    case QemudAnswer::Normal:
    case QemudAnswer::Absent:
      send_text(client.fd, relay ? "OK" : "KO");
      break;
    case QemudAnswer::Lower:
      send_text(client.fd, "ok");
      relay = false;
      break;
    case QemudAnswer::Reversed:
      send_text(client.fd, "KO");
      relay = false;
      break;
    case QemudAnswer::HalfThenEnd:
      send_text(client.fd, "O");
      relay = false;
      break;
    case QemudAnswer::Split:
      send_text(client.fd, "O");
      client.relay = relay;
      client.phase = Phase::kAnswering;
      client.due = Clock::now() + kSplitPause;
      return;
    case QemudAnswer::Extra:
      send_text(client.fd, relay ? "OK and more bytes" : "KO");
      break;
    case QemudAnswer::None:
      relay = false;
      break;
    case QemudAnswer::Reset: {
      // A zero linger time turns the close into a reset.
      const linger abort{1, 0};
      (void)setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      relay = false;
      break;
    }
  }
  if (relay && client.budget > 0) {
    client.phase = Phase::kRelaying;
  } else {
    end(client);
  }
}

void QemudRelay::end(Client& client) {
  (void)close(client.fd);
  const std::optional<unsigned> channel = client.channel;
  client = Client{};
  --open_;
  if (channel) {
    host_.qemud_closed(*channel);
  }
}

void QemudRelay::drain(Client& client) {
  std::array<char, 4096> buf;
  std::size_t left = std::min(client.budget, kMaxDrain);
  while (left > 0) {
    const ssize_t n = recv(client.fd, buf.data(), std::min(buf.size(), left), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // all of it taken, or the client's end
    }
    host_.qemud_bytes(*client.channel, buf.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  // Here the drain took its whole bound.
  if (client.budget > kMaxDrain && recv(client.fd, buf.data(), 1, MSG_DONTWAIT | MSG_PEEK) > 0) {
    host_.qemud_cut(*client.channel, kMaxDrain);
  }
}

}  // namespace emuhost
