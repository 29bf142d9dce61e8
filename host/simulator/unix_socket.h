// Stream sockets in the file system, as the simulator's listeners and its
// links to a machine use them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

namespace emuhost {

// A listening socket bound at a path, which it owns: closing it removes the
// path, so a later run finds nothing in the way.
class Listener {
 public:
  Listener() = default;
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens at `path`, close-on-exec, with room for `backlog`
  // connections not yet accepted; nothing may be there yet. Returns an
  // error text, or an empty one.
  std::string listen(const std::string& path, int backlog = 8);
  // The same, on a socket that only its owner may connect to (mode 0600).
  std::string listen_owner_only(const std::string& path, int backlog = 8);
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Ends the accepts waiting on it; the descriptor stays until close().
  void shut_down() const;
  // Closes the socket, then removes its path. Safe to call more than once.
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// A connection to the socket at `path`, close-on-exec; -1 with errno set.
// A listener whose backlog is full holds the caller until it accepts, or,
// with `wait_ms` above 0, for at most that long (then EAGAIN).
int connect_unix(const std::string& path, int wait_ms = -1);

// The next connection made to `listener`, close-on-exec, looking at
// `stopping` every 100 ms; -1 once `stopping` is set. An accept that fails
// for the host's own reason (a descriptor limit, say) is told to `failed`
// with its errno, and the next waits 100 ms: the listener stays readable,
// and trying again at once would only spin.
int accept_connection(int listener, const std::atomic<bool>& stopping,
                      const std::function<void(int error)>& failed = {});
// Whether an accept4() failure is the host's own, not one connection's
// (which ended before it was taken).
bool accept_failed_for_the_host(int error);

// The process at the other end of a connected local stream, as the kernel
// saw it when it connected (SO_PEERCRED); pid -1 when it cannot be told, or
// the process is in no namespace this one can see.
struct Peer {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};
Peer peer_of(int fd);

// Waits up to `ms` for bytes or the end; false on a pause or an error.
bool readable_within(int fd, int ms);

}  // namespace emuhost
