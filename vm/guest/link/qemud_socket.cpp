/*
 * Relays bytes between the clients of a unix stream socket and the host over one shared port: each
 * accepted client gets a number, and the open, data and close frames that cross the port carry it.
 * What a client sends is read and queued in the port as frames; what the host sends is queued per
 * connection and written as that client's socket takes it. The loop calls add_poll_entries before
 * a poll and polled after it with the same entries, since relay.entries ties poll's results to
 * connections.
 */
#include "vm/guest/link/qemud_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "vm/guest/link/failure.h"
#include "vm/guest/link/port.h"
#include "wire/link_frame.h"

namespace guest_link::qemud {

namespace {

using qemud_link::FrameHeader;

void send_frame(Relay& relay, qemud_link::Kind kind, std::uint32_t connection, std::span<const char> data = {}) {
  // The length is cut to 16 bits, so data must fit: client_polled, which passes data, keeps to
  // kMaxPayload. Once the link has ended, queue_bytes drops the frame.
  queue_frame(relay.port, FrameHeader{kind, 0, static_cast<std::uint16_t>(data.size()), connection}, data);
}

// Closes the client's connection at once, dropping what still waited for
// it. A unix socket has no reset to send: the client reads what reached
// its socket, then the end.
void close_client(Relay& relay, std::map<std::uint32_t, Connection>::iterator client) {
  (void)close(client->second.fd);
  relay.clients.erase(client);
}

// The client went, or is ended here: the host hears of it.
void end_client(Relay& relay, std::map<std::uint32_t, Connection>::iterator client) {
  // Copied first, because close_client erases the entry the iterator points to.
  const std::uint32_t connection = client->first;
  close_client(relay, client);
  send_frame(relay, qemud_link::kClose, connection);
}

// Sends what waits for the client; false when the client has gone.
bool flush_client(Connection& client) {
  return flush(client.out, [&client](const char* bytes, std::size_t size) {
    // MSG_NOSIGNAL makes a send to a client that has gone fail with EPIPE; without it, SIGPIPE
    // would by default end the whole program.
    return send(client.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  });
}

std::string check_from_host(const FrameHeader& header) {
  if (header.reserved != 0) {
    return "reserved byte not zero";
  }
  if (header.kind == qemud_link::kData) {
    return header.length > 0 ? "" : "data of 0 bytes";
  }
  if (header.kind == qemud_link::kClose) {
    return header.length <= 1 ? "" : "a close with " + std::to_string(header.length) + " bytes";
  }
  return "unknown kind " + std::to_string(header.kind);
}

void take_frame(Relay& relay, const FrameHeader& header, std::span<const char> payload) {
  const auto client = relay.clients.find(header.connection);
  if (client == relay.clients.end()) {
    return;  // stale: the client's end crossed it
  }
  if (header.kind == qemud_link::kClose) {
    const bool reset = payload.size() == 1;
    if (reset && payload[0] != qemud_link::kResetMark) {
      fail_with("a frame from the host out of the qemud link's protocol", "a close with an unknown mark");
    }
    // A reset drops what still waits, a bare close does not. No kClose goes back, as the host
    // itself ended the connection.
    if (reset || unsent(client->second.out) == 0) {
      close_client(relay, client);
    } else {
      // From here add_poll_entries asks only for POLLOUT, and client_polled closes the socket once
      // the queue is empty. If 3000 bytes waited and the socket takes 1000, the client stays until
      // the other 2000 have gone.
      client->second.closing = true;
    }
    return;
  }
  Connection& c = client->second;
  // Flushed before the limit is checked, so only bytes the socket would not take count against
  // kClientQueue.
  append(c.out, payload);
  // Gone, or it does not read what it asked for.
  if (!flush_client(c) || unsent(c.out) > kClientQueue) {
    end_client(relay, client);
  }
}

void take_frames(Relay& relay) {
  for (;;) {
    const auto frame = relay.frames.next<FrameHeader>(qemud_link::kMaxPayload, check_from_host);
    if (frame.status == link_frame::Status::kNeedMore) {
      return;
    }
    if (frame.status == link_frame::Status::kBroken) {
      fail_with("a frame from the host out of the qemud link's protocol", frame.wrong);
    }
    take_frame(relay, frame.header, frame.payload);
    relay.frames.drop(frame.size);
  }
}

// The connecting process's user; nobody's when it cannot be told.
uid_t user_of(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // Clients whose user cannot be told share this one owner's count, and do not pass for root.
  constexpr uid_t kNobody = 65534;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.uid : kNobody;
}

void accept_client(Relay& relay) {
  const int fd = accept4(relay.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    return;  // the client went before it was taken, or no room for its descriptor
  }
  const uid_t owner = user_of(fd);
  // Clients still closing count too, as they stay in the map. With clients of users 0, 1000 and
  // 1000, a new one of user 1000 finds held 2, roots 1 and 3 in all.
  std::size_t held = 0;
  std::size_t roots = 0;
  for (const auto& [connection, client] : relay.clients) {
    held += client.owner == owner ? 1 : 0;
    roots += client.owner == 0 ? 1 : 0;
  }
  if (relay.port.ended || !may_take(kQemud, owner, held, relay.clients.size(), roots)) {
    (void)close(fd);
    return;
  }
  relay.clients.emplace(++relay.last_connection, Connection{fd, owner, {}, false});
  // The client joins relay.entries only at the next add_poll_entries, so its open is queued before
  // any of its data.
  send_frame(relay, qemud_link::kOpen, relay.last_connection);
}

void client_polled(Relay& relay, std::uint32_t connection, short revents) {
  const auto client = relay.clients.find(connection);
  if (client == relay.clients.end() || revents == 0) {
    return;  // ended above, by the host's frames
  }
  Connection& c = client->second;
  if ((revents & POLLOUT) != 0 && !flush_client(c)) {
    // Gone: the host hears of it, unless it hung up first.
    if (c.closing) {
      close_client(relay, client);
    } else {
      end_client(relay, client);
    }
    return;
  }
  if (c.closing && unsent(c.out) == 0) {
    close_client(relay, client);
    return;
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0 || c.closing) {
    return;
  }
  std::array<char, qemud_link::kMaxPayload> buf;
  // One recv a round: the port's room is asked only in add_poll_entries, so a client adds at most
  // one data frame past that check.
  const ssize_t n = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) {
    send_frame(relay, qemud_link::kData, connection, std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    end_client(relay, client);
  }
}

int listening_socket(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // The terminator must fit as well: with Linux's sun_path of 108 bytes, the longest path is 107
  // characters.
  if (length >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    fail(path);
  }
  std::memcpy(address.sun_path, path, length + 1);
  // The path is unlinked before the bind, which would fail with EADDRINUSE on a socket file left
  // there.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  (void)unlink(path);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, static_cast<int>(qemud_link::kMaxConnections)) != 0) {
    fail(path);
  }
  return fd;
}

}  // namespace

void open(Relay& relay, const char* port_path, const char* socket_path) {
  open_port(relay.port, port_path, "the qemud port");
  // With a null path only the port is opened, and listen_at makes the socket later.
  if (socket_path != nullptr) {
    listen_at(relay, socket_path);
  }
}

void listen_at(Relay& relay, const char* socket_path) { relay.listener = listening_socket(socket_path); }

void add_poll_entries(Relay& relay, std::vector<pollfd>& fds, long now) {
  fds.push_back(port_poll(relay.port, now));
  fds.push_back(pollfd{relay.listener, POLLIN, 0});
  // At 65536 bytes waiting in the port no client is read, at 65535 they are again; writing to
  // clients goes on either way.
  const bool room = port_has_room(relay.port);
  relay.entries.clear();
  for (const auto& [connection, client] : relay.clients) {
    const bool reads = room && !client.closing;
    const bool writes = unsent(client.out) > 0;
    fds.push_back(pollfd{client.fd, static_cast<short>((reads ? POLLIN : 0) | (writes ? POLLOUT : 0)), 0});
    // Numbers, not iterators: polled may erase clients before it comes to their results.
    relay.entries.push_back(connection);
  }
}

void polled(Relay& relay, std::span<const pollfd> fds, long now) {
  const bool was_ended = relay.port.ended;
  if (port_polled(relay.port, fds[0].revents, now)) {
    const int fd = relay.port.fd;
    const ssize_t n = relay.frames.fill([fd](char* at, std::size_t room) { return read(fd, at, room); });
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      fail(relay.port.name);
    }
    take_frames(relay);
  }
  if (relay.port.ended && !was_ended) {
    // The host can no longer be told, so no close frames are queued. The numbers left in
    // relay.entries then find no client in client_polled.
    while (!relay.clients.empty()) {
      close_client(relay, relay.clients.begin());
    }
  }
  for (std::size_t i = 0; i < relay.entries.size(); ++i) {
    client_polled(relay, relay.entries[i], fds[2 + i].revents);
  }
  // Taken last, so that places freed in this round already count in may_take.
  if (fds[1].revents != 0) {
    accept_client(relay);
  }
}

}  // namespace guest_link::qemud
