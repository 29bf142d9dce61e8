// The directory of a machine's link streams (--machine-link=DIR), held for
// one run: DIR/lock is locked while the run lives, so a second run on the
// same directory is refused, and the sockets a run that died left there
// (no live run holds the lock) are taken over.
#pragma once

#include <string>

#include "host/sandbox/held_directory.h"

namespace sandbox {

class LinkDir {
 public:
  // Takes `dir` for the run (HeldDirectory) and clears the stale sockets
  // "pipe", "qemud" and "control" in it. Returns an error text, or an empty one.
  std::string take(const std::string& dir);

 private:
  HeldDirectory held_;
};

}  // namespace sandbox
