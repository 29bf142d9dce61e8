#define FUSE_USE_VERSION 314

#include "host/simulator/pipe_fs.h"

#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace emuhost {
namespace {

constexpr const char* kPipeFile = "/pipe";
constexpr const char* kRandomFile = "/random";
// Above the descriptors a guest process may hold by default (1024).
constexpr unsigned kMaxThreads = 4096;
// File handle of the random stand-in; pipe channels are numbered from 1.
constexpr uint64_t kRandomHandle = 0;

EmulatorHost& host() { return *static_cast<EmulatorHost*>(fuse_get_context()->private_data); }

// A guest's pending poll on a channel, woken when the host makes the channel
// readable. Never held while the host's lock is taken (the host calls in
// with its lock held).
std::mutex s_poll_mutex;
std::map<unsigned, fuse_pollhandle*> s_poll_handles;

void forget_poll(unsigned id, bool notify) {
  const std::lock_guard lock(s_poll_mutex);
  const auto found = s_poll_handles.find(id);
  if (found != s_poll_handles.end()) {
    if (notify) {
      (void)fuse_notify_poll(found->second);
    }
    fuse_pollhandle_destroy(found->second);
    s_poll_handles.erase(found);
  }
}

void* fs_init(fuse_conn_info* /*conn*/, fuse_config* config) {
  // Every read and write reaches the host as the guest made it.
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  return fuse_get_context()->private_data;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
  std::memset(st, 0, sizeof(*st));
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kPipeFile) == 0 || std::strcmp(path, kRandomFile) == 0) {
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
  }
  return -ENOENT;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t /*offset*/, fuse_file_info* /*fi*/,
               fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) {
    return -ENOENT;
  }
  for (const char* name : {".", "..", kPipeFile + 1, kRandomFile + 1}) {
    (void)fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  fi->direct_io = 1;
  fi->nonseekable = 1;
  if (std::strcmp(path, kRandomFile) == 0) {
    const int rc = host().random_open();
    fi->fh = kRandomHandle;
    return rc < 0 ? rc : 0;
  }
  if (std::strcmp(path, kPipeFile) != 0) {
    return -ENOENT;
  }
  const int channel = host().pipe_open(kPipeFile + 1);
  if (channel < 0) {
    return channel;
  }
  fi->fh = static_cast<uint64_t>(channel);
  return 0;
}

int fs_read(const char* /*path*/, char* buf, size_t size, off_t /*offset*/, fuse_file_info* fi) {
  if (fi->fh == kRandomHandle) {
    return -EINVAL;
  }
  return static_cast<int>(
      host().pipe_read(static_cast<unsigned>(fi->fh), buf, size, [] { return fuse_interrupted() != 0; }));
}

int fs_write(const char* /*path*/, const char* data, size_t size, off_t /*offset*/, fuse_file_info* fi) {
  if (fi->fh == kRandomHandle) {
    return static_cast<int>(host().random_write(size));
  }
  return static_cast<int>(host().pipe_write(static_cast<unsigned>(fi->fh), data, size));
}

int fs_release(const char* /*path*/, fuse_file_info* fi) {
  if (fi->fh == kRandomHandle) {
    host().random_release();
  } else {
    forget_poll(static_cast<unsigned>(fi->fh), false);
    host().pipe_release(static_cast<unsigned>(fi->fh));
  }
  return 0;
}

int fs_poll(const char* /*path*/, fuse_file_info* fi, fuse_pollhandle* handle, unsigned* events) {
  if (fi->fh == kRandomHandle) {
    if (handle != nullptr) {
      fuse_pollhandle_destroy(handle);
    }
    *events = POLLOUT;
    return 0;
  }
  const auto id = static_cast<unsigned>(fi->fh);
  if (handle != nullptr) {
    // Kept before readiness is read, so bytes that arrive in between wake it.
    forget_poll(id, false);
    const std::lock_guard lock(s_poll_mutex);
    s_poll_handles[id] = handle;
  }
  *events = POLLOUT | (host().pipe_readable(id) ? POLLIN : 0U);
  return 0;
}

int fs_ioctl(const char* /*path*/, unsigned int cmd, void* /*arg*/, fuse_file_info* fi, unsigned int /*flags*/,
             void* data) {
  if (fi->fh != kRandomHandle) {
    return -ENOTTY;
  }
  // The kernel hands over as many bytes as the request's number encodes;
  // the library passes no buffer when there are none.
  const std::size_t size = data == nullptr ? 0 : (cmd >> 16) & 0x3fff;
  return host().random_ioctl(cmd, {static_cast<const char*>(data), size});
}

fuse_operations make_operations() {
  fuse_operations ops{};
  ops.init = fs_init;
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.write = fs_write;
  ops.release = fs_release;
  ops.ioctl = fs_ioctl;
  ops.poll = fs_poll;
  return ops;
}

}  // namespace

PipeFs::PipeFs(EmulatorHost& host, std::string mountpoint) : host_(host), mountpoint_(std::move(mountpoint)) {}

PipeFs::~PipeFs() { stop(); }

bool PipeFs::create() {
  static const fuse_operations kOperations = make_operations();
  host_.on_readable([](unsigned id) { forget_poll(id, true); });
  char program[] = "orvane-sandbox";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse_ = fuse_new(&args, &kOperations, sizeof(kOperations), &host_);
  fuse_opt_free_args(&args);
  return fuse_ != nullptr;
}

void PipeFs::serve() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  // A read that waits for host bytes holds its thread, so there must be
  // threads enough for every channel a guest can have blocked at once, and
  // more for the requests of everyone else.
  fuse_loop_cfg_set_max_threads(config, kMaxThreads);
  (void)fuse_loop_mt(fuse_, config);
  fuse_loop_cfg_destroy(config);
}

std::string PipeFs::start() {
  if (!create()) {
    return "cannot set up the FUSE file system";
  }
  if (fuse_mount(fuse_, mountpoint_.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return "cannot mount the simulated devices with FUSE on " + mountpoint_ +
           " (is /dev/fuse there and open to this user?)";
  }
  mounted_ = true;
  thread_ = std::make_unique<std::thread>([this] { serve(); });
  return {};
}

void PipeFs::stop() {
  host_.stop();
  if (fuse_ == nullptr) {
    return;
  }
  fuse_exit(fuse_);
  if (mounted_) {
    // Unmounting ends the session's reads of the FUSE device, so the loop returns.
    fuse_unmount(fuse_);
    mounted_ = false;
  }
  if (thread_) {
    thread_->join();
    thread_.reset();
  }
  host_.on_readable(nullptr);
  {
    const std::lock_guard lock(s_poll_mutex);
    for (const auto& [id, handle] : s_poll_handles) {
      fuse_pollhandle_destroy(handle);
    }
    s_poll_handles.clear();
  }
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

}  // namespace emuhost
