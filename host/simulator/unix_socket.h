// Stream sockets in the file system, as the simulator's listeners and its
// links to a machine use them.
#pragma once

#include <atomic>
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
// With `wait` false, a listener whose backlog is full refuses at once
// (EAGAIN) instead of holding the caller until it accepts.
int connect_unix(const std::string& path, bool wait = true);

// The next connection made to `listener`, close-on-exec, looking at
// `stopping` every 100 ms; -1 once `stopping` is set.
int accept_connection(int listener, const std::atomic<bool>& stopping);

// Waits up to `ms` for bytes or the end; false on a pause or an error.
bool wait_readable(int fd, int ms);

}  // namespace emuhost
