// Serves the simulated devices through FUSE: "pipe", on which every open is
// a new channel of the emulator's pipe device, and "random", the stand-in for
// the kernel's /dev/random. Both are plain files of the mount, bound over
// device paths inside the sandbox. Or, for a machine, served over a stream
// to the machine's guest, whose own FUSE device the guest's link relays.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "emulator_host.h"

struct fuse;

namespace emuhost {

class PipeFs {
 public:
  PipeFs(EmulatorHost& host, std::string mountpoint);
  ~PipeFs();
  PipeFs(const PipeFs&) = delete;
  PipeFs& operator=(const PipeFs&) = delete;

  // Mounts and starts serving on threads of its own. Returns an error text,
  // or an empty one on success.
  std::string start();
  // Instead of mounting, listens at `socket_path` and serves the one
  // connection made there (the machine's port) as the session's FUSE device:
  // each message is a FUSE request or reply whole, as the guest kernel's
  // device would pass it. Returns an error text, or an empty one.
  std::string start_linked(const std::string& socket_path);
  // Ends every blocked request and unmounts. Safe to call more than once.
  void stop();

 private:
  EmulatorHost& host_;
  bool create();
  void serve();

  std::string mountpoint_;
  struct fuse* fuse_ = nullptr;
  bool mounted_ = false;
  int listener_ = -1;
  std::string socket_path_;
  std::atomic<int> link_{-1};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<std::thread> thread_;
};

}  // namespace emuhost
