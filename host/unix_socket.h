// Stream sockets in the file system, as the simulator's listeners and its
// links to a machine use them.
#pragma once

#include <atomic>
#include <string>

namespace emuhost {

// A listening socket bound at `path`, close-on-exec; -1 with `error` set
// when it cannot be had. Nothing may be at `path` already.
int listen_unix(const std::string& path, std::string& error);

// A connection to the socket at `path`, close-on-exec; -1 with errno set.
int connect_unix(const std::string& path);

// The next connection made to `listener`, close-on-exec, looking at
// `stopping` every 100 ms; -1 once `stopping` is set.
int accept_connection(int listener, const std::atomic<bool>& stopping);

// Waits up to `ms` for bytes or the end; false on a pause or an error.
bool wait_readable(int fd, int ms);

// Reads exactly `size` bytes, retrying EINTR; false at an error or the end.
bool read_exactly(int fd, void* buf, std::size_t size);

// Sends all of `data`, without SIGPIPE; false when the peer is gone.
bool send_all(int fd, const void* data, std::size_t size);

}  // namespace emuhost
