#include "tests/fakes/fake_cuse.h"

#include <cerrno>
#include <cstdlib>
#include <set>

namespace {

std::set<fuse_pollhandle*>& handles() {
  static std::set<fuse_pollhandle*> live;
  return live;
}
int s_notified = 0;

int reply(fuse_req_t req, fuse_req::Reply kind) {
  // A request is answered once; libfuse frees it then, so a second reply
  // is a fault of the device's.
  if (req->replies++ != 0) {
    std::abort();
  }
  req->reply = kind;
  return req->gone ? -ENOENT : 0;
}

}  // namespace

namespace fake_cuse {

int live_pollhandles() { return static_cast<int>(handles().size()); }
int notified_pollhandles() { return s_notified; }

fuse_pollhandle* new_pollhandle() {
  auto* handle = new fuse_pollhandle;
  handles().insert(handle);
  return handle;
}

void interrupt(fuse_req& req) {
  if (req.replies != 0) {
    return;  // answered: the kernel no longer waits on it
  }
  req.interrupted = true;
  if (req.interrupt != nullptr) {
    req.interrupt(&req, req.interrupt_data);
  }
}

}  // namespace fake_cuse

int fuse_reply_err(fuse_req_t req, int err) {
  req->error = err;
  return reply(req, fuse_req::Reply::kErr);
}

int fuse_reply_buf(fuse_req_t req, const char* buf, size_t size) {
  req->bytes.assign(buf != nullptr ? buf : "", buf != nullptr ? size : 0);
  return reply(req, fuse_req::Reply::kBuf);
}

int fuse_reply_write(fuse_req_t req, size_t count) {
  req->count = count;
  return reply(req, fuse_req::Reply::kWrite);
}

int fuse_reply_open(fuse_req_t req, const fuse_file_info* fi) {
  req->fi = *fi;
  return reply(req, fuse_req::Reply::kOpen);
}

int fuse_reply_poll(fuse_req_t req, unsigned revents) {
  req->revents = revents;
  return reply(req, fuse_req::Reply::kPoll);
}

const fuse_ctx* fuse_req_ctx(fuse_req_t req) { return &req->ctx; }

void* fuse_req_userdata(fuse_req_t req) { return req->userdata; }

void fuse_req_interrupt_func(fuse_req_t req, fuse_interrupt_func_t func, void* data) {
  req->interrupt = func;
  req->interrupt_data = data;
  if (req->interrupted && func != nullptr) {
    func(req, data);
  }
}

void fuse_pollhandle_destroy(fuse_pollhandle* ph) {
  if (handles().erase(ph) != 1) {
    std::abort();  // destroyed twice, or never made
  }
  delete ph;
}

int fuse_lowlevel_notify_poll(fuse_pollhandle* ph) {
  if (handles().count(ph) == 0) {
    std::abort();
  }
  ph->notified = true;
  ++s_notified;
  return 0;
}

// The session itself is the machine's: below it, nothing is made.
fuse_session* cuse_lowlevel_setup(int /*argc*/, char** /*argv*/, const cuse_info* /*ci*/,
                                  const cuse_lowlevel_ops* /*clop*/, int* /*multithreaded*/, void* /*userdata*/) {
  return nullptr;
}
int fuse_session_fd(fuse_session* /*se*/) { return -1; }
int fuse_session_receive_buf(fuse_session* /*se*/, fuse_buf* /*buf*/) { return -EIO; }
void fuse_session_process_buf(fuse_session* /*se*/, const fuse_buf* /*buf*/) {}
int fuse_session_exited(fuse_session* /*se*/) { return 1; }
