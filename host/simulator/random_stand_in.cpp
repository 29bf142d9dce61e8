// The stand-in for the kernel's /dev/random: it records what the guest hands
// it and answers RNDADDENTROPY as the options say.

#include <linux/random.h>

#include <cerrno>
#include <cstring>

#include "host/simulator/emulator_host.h"

namespace emuhost {
namespace {

// The kernel's request number, as the guest's ioctl passes it.
constexpr unsigned kRndAddEntropy = RNDADDENTROPY;

}  // namespace

int EmulatorHost::random_open() {
  const std::lock_guard lock(mutex_);
  if (++random_opens_ <= config_.random_open_eintr) {
    note(Event("fault").with("where", "random-open").with("action", "eintr"));
    return -EINTR;
  }
  note(Event("random-open"));
  return 0;
}

int EmulatorHost::random_ioctl(unsigned command, std::span<const char> in) {
  const std::lock_guard lock(mutex_);
  // The record's two counts come first; a request that hands over fewer
  // bytes than they take is none the stand-in reads.
  int32_t header[2];
  if (command != kRndAddEntropy || in.data() == nullptr || in.size() < sizeof(header)) {
    note(Event("random-ioctl").with("command", command).with("size", in.size()).with("unsupported", true));
    return command != kRndAddEntropy ? -ENOTTY : -EINVAL;
  }
  std::memcpy(header, in.data(), sizeof(header));
  Event event("rndaddentropy");
  event.with("entropy_count", header[0]).with("buf_size", header[1]);
  if (config_.rndaddentropy_error != 0) {
    event.with("error", config_.rndaddentropy_error);
  }
  note(event);
  return -config_.rndaddentropy_error;
}

long EmulatorHost::random_write(std::size_t size) {
  note(Event("random-write").with("size", size));
  return static_cast<long>(size);
}

void EmulatorHost::random_release() { note(Event("random-close")); }

}  // namespace emuhost
