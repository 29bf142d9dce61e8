// Serves the simulated devices through FUSE: "pipe", on which every open is
// a new channel of the emulator's pipe device, and "random", the stand-in for
// the kernel's /dev/random. Both are plain files of the mount, bound over
// device paths inside the sandbox. (A machine's guest serves its own pipe
// device's file: see pipe_link.h.)
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "host/simulator/emulator_host.h"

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
  // Ends every blocked request and unmounts. Safe to call more than once.
  void stop();

 private:
  EmulatorHost& host_;
  bool create();
  void serve();

  std::string mountpoint_;
  struct fuse* fuse_ = nullptr;
  bool mounted_ = false;
  std::unique_ptr<std::thread> thread_;
};

}  // namespace emuhost
