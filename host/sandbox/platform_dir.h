// The stand-in platform's directory of one run: the log, the property
// store, the local sockets and the host's event record. Its files are made
// and opened without following symbolic links, and a directory that another
// live run holds is refused.
#pragma once

#include <string>

#include "host/sandbox/held_directory.h"

namespace sandbox {

class PlatformDir {
 public:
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
  HeldDirectory held_;
};

}  // namespace sandbox
