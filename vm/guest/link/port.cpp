#include "vm/guest/link/port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vm/guest/link/failure.h"

namespace guest_link {

namespace {

// How often a port whose host is not yet there is looked at again.
constexpr long kLookAgainMs = 50;

void write_out(Port& port) {
  if (!flush(port.out, [&port](const char* bytes, std::size_t size) { return write(port.fd, bytes, size); })) {
    fail(port.name);
  }
}

}  // namespace

void open_port(Port& port, const char* path, const char* name) {
  port.name = name;
  port.fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (port.fd < 0) {
    fail(path);
  }
}

void queue_bytes(Port& port, std::span<const char> header, std::span<const char> payload) {
  if (port.ended) {
    return;  // the host has gone: nothing more crosses
  }
  const bool idle = port_unsent(port) == 0;
  append(port.out, header);
  append(port.out, payload);
  // Behind bytes already waiting, it waits for the port's POLLOUT too.
  if (idle && port.seen) {
    write_out(port);
  }
}

pollfd port_poll(const Port& port, long now) {
  const bool look = !port.ended && (port.seen || now >= port.wait_until);
  const short events = static_cast<short>(POLLIN | (port_unsent(port) > 0 ? POLLOUT : 0));
  return pollfd{look ? port.fd : -1, events, 0};
}

bool port_polled(Port& port, short revents, long now) {
  if ((revents & POLLHUP) != 0) {
    if (port.seen) {
      port.ended = true;
      clear(port.out);
    } else {
      port.wait_until = now + kLookAgainMs;
    }
    return false;
  }
  if ((revents & (POLLERR | POLLNVAL)) != 0) {
    errno = EIO;
    fail(port.name);
  }
  if (revents != 0) {
    port.seen = true;
  }
  if ((revents & POLLOUT) != 0) {
    write_out(port);
  }
  return (revents & POLLIN) != 0;
}

}  // namespace guest_link
