// A stand-in for the kernel's side of libfuse's CUSE session, for the
// guest link's device below the machine: the device's operations are called
// with requests a test makes, and each libfuse reply the device gives is
// kept in its request for the test to read. Tests link this instead of
// libfuse.
#pragma once

#include <cuse_lowlevel.h>

#include <cstddef>
#include <string>

// One request of the kernel's, as libfuse holds it: who asked, and the
// device's reply once it gave one.
struct fuse_req {
  fuse_ctx ctx{};
  void* userdata = nullptr;  // the session's user data: the device
  fuse_interrupt_func_t interrupt = nullptr;
  void* interrupt_data = nullptr;
  // The caller went (interrupted, killed): libfuse gives -ENOENT to a reply.
  bool gone = false;
  // The kernel interrupted it: libfuse calls the function registered on
  // it, then or once one is.
  bool interrupted = false;

  enum class Reply { kNone, kErr, kBuf, kWrite, kOpen, kPoll };
  Reply reply = Reply::kNone;
  int replies = 0;
  int error = 0;
  std::string bytes;
  std::size_t count = 0;
  fuse_file_info fi{};
  unsigned revents = 0;
};

// The kernel's handle of one waiting poll.
struct fuse_pollhandle {
  bool notified = false;
};

namespace fake_cuse {

// Who the kernel names as the caller of a request it makes itself (a
// release, when a channel's last descriptor goes): nobody, as uid 0, gid 0
// and pid 0, whoever opened the channel or closed it.
inline constexpr fuse_ctx kKernelsOwn{};

// Handles made for polls and not yet destroyed; handles notified.
int live_pollhandles();
int notified_pollhandles();
fuse_pollhandle* new_pollhandle();
// Interrupts `req` as the kernel does, whatever the request (a task that
// dies of SIGKILL has its release interrupted too): while it has no reply,
// libfuse calls the function the device registered on it, now or when it
// registers one.
void interrupt(fuse_req& req);

}  // namespace fake_cuse
