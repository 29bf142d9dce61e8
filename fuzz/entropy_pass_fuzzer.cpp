// Feeds seedwell's passes arbitrary host replies in arbitrary pieces: the
// reply length words, payloads and over-long tails, with interruptions,
// short transfers, errors and the end of the stream wherever the input puts
// them. Several passes share one connection, as in the daemon, so a reply
// that leaves the stream out of frame is met by the passes after it.
//
// Checked on every pass: the record reaches the kernel with buf_size 512 and
// a credit of 8 bits per whole reply byte, at most 4096, none without a
// reply and none for bytes that fail the health tests; the pass never writes outside its record (the sanitizers watch);
// /dev/random is closed before the pass ends; a connection is made only
// while none is held, and a held one is never closed.

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "fuzz/script.h"
#include "pipe/platform.h"
#include "pipe/syscalls.h"
#include "seedwell/entropy_pass.h"
#include "seedwell/health_tests.h"

namespace {

constexpr int kChannel = 7;
constexpr int kRandom = 9;
bool s_channel_open = false;
bool s_random_open = false;
bool s_injected = false;
// Reply bytes handed to the pass so far in this pass, payload included.
std::size_t s_read_in_pass = 0;

}  // namespace

int sys_open(const char* path, int flags) {
  if (std::strcmp(path, "/dev/random") == 0) {
    fuzz::require(flags == (O_WRONLY | O_NOFOLLOW | O_CLOEXEC), "/dev/random opened with its flags");
    fuzz::require(!s_random_open, "/dev/random opened twice");
    s_random_open = true;
    return kRandom;
  }
  fuzz::require(std::strcmp(path, "/dev/qemu_pipe") == 0, "only the pipe device is opened");
  fuzz::require(s_QemuMiscPipe < 0 && !s_channel_open, "a connect only while none is held");
  s_channel_open = true;
  return kChannel;
}

ssize_t sys_read(int fd, void* buf, size_t count) {
  fuzz::require(fd == kChannel, "reads come from the channel");
  fuzz::require(count > 0, "no empty reads");
  const ssize_t got = fuzz::scripted_read(buf, count, EIO);
  s_read_in_pass += got > 0 ? static_cast<std::size_t>(got) : 0;
  return got;
}

ssize_t sys_write(int fd, const void* /*buf*/, size_t count) {
  fuzz::require(fd == kChannel, "writes go to the channel");
  bool failed = false;
  return fuzz::scripted_write(count, failed);
}

int sys_close(int fd) {
  if (fd == kChannel) {
    // Only a connect whose text did not go out closes its channel.
    fuzz::require(s_channel_open && s_QemuMiscPipe < 0, "the held channel is never closed");
    s_channel_open = false;
    return 0;
  }
  fuzz::require(fd == kRandom && s_random_open, "only an open /dev/random is closed");
  s_random_open = false;
  return 0;
}

int sys_ioctl(int fd, unsigned long request, void* arg) {
  fuzz::require(fd == kRandom && request == kRndAddEntropy, "RNDADDENTROPY on /dev/random");
  const auto* record = static_cast<const pool_request*>(arg);
  fuzz::require(record->buf_size == 512, "buf_size is 512");
  fuzz::require(record->entropy_count >= 0 && record->entropy_count <= 4096, "credit within 0..4096");
  fuzz::require(record->entropy_count % 8 == 0, "credit in whole bytes");
  // Credit stands for reply bytes that arrived in this pass, length word aside.
  fuzz::require(static_cast<std::size_t>(record->entropy_count / 8) + 4 <= s_read_in_pass || record->entropy_count == 0,
                "no credit for bytes that did not arrive");
  fuzz::require(passes_health_tests(std::span(record->buf, static_cast<std::size_t>(record->entropy_count / 8))),
                "no credit for bytes that fail the health tests");
  s_injected = true;
  return 0;
}

int sys_poll_readable(int fd, int /*timeout_ms*/) {
  fuzz::require(fd == kChannel, "waits are on the channel");
  // The next input byte decides: interrupted, timed out, or readable; once
  // the input has run out the stream has ended, which reads as readable.
  if (fuzz::script().empty()) {
    return 1;
  }
  switch (fuzz::script().next() % 4) {
    case 0:
      errno = EINTR;
      return -1;
    case 1:
      return 0;
    default:
      return 1;
  }
}

int sys_usleep(useconds_t /*usec*/) { return 0; }

extern "C" {
int __orvane_log_print(int /*prio*/, const char* /*tag*/, const char* /*fmt*/, ...) { return 1; }

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::start(data, size);
  s_QemuMiscPipe = -1;
  s_reply_out_of_frame = false;
  s_channel_open = false;
  for (int pass = 0; pass < 4; ++pass) {
    s_read_in_pass = 0;
    s_injected = false;
    populate_random_devices();
    fuzz::require(!s_random_open, "/dev/random closed by the end of the pass");
    fuzz::require(s_injected, "every pass injects");
    fuzz::require((s_QemuMiscPipe >= 0) == s_channel_open, "a channel is held exactly when one is open");
  }
  return 0;
}
}
