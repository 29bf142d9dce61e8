// The stand-in platform's directory of one run: the log, the property
// store, the local sockets and the host's event record. Its files are made
// and opened without following symbolic links, and a directory that another
// live run holds is refused.
#pragma once

#include <string>

namespace sandbox {

class PlatformDir {
 public:
  PlatformDir() = default;
  ~PlatformDir();
  PlatformDir(const PlatformDir&) = delete;
  PlatformDir& operator=(const PlatformDir&) = delete;

  // Makes `path` ready for a run, creating it when missing, and takes its
  // lock. Returns an error text naming the path and the cause, or an empty
  // one.
  std::string prepare(const std::string& path);
  // Opens the event record for appending: `events`, or DIR/events when it is
  // empty. It must be a regular file, or not exist yet. Returns the
  // descriptor, or -1 with `error` set.
  int open_events(const std::string& events, std::string& error) const;

  const std::string& path() const { return path_; }
  std::string socket_path() const { return path_ + "/socket/qemud"; }

 private:
  std::string path_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

}  // namespace sandbox
