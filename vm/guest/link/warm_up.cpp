#include "vm/guest/link/warm_up.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "vm/guest/link/failure.h"

namespace guest_link {

namespace {

// The monotonic clock, in µs.
std::int64_t now_us() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace

void warm_up(pipe_client::Client& link, const char* name) {
  (void)signal(SIGCHLD, SIG_IGN);  // the link's only child: reaped by the kernel
  const pid_t child = fork();
  if (child < 0) {
    fail("fork the device's warm-up");
  }
  if (child > 0) {
    pipe_client::answer_locally(link, child);
    return;
  }
  std::array<char, 64> path{};
  (void)std::snprintf(path.data(), path.size(), "/dev/%s", name);
  int fd = -1;
  // What the run costs, from the open that succeeded to the close: the
  // guest pays it before the first program opens the device.
  std::int64_t began = 0;
  // The kernel makes the node once the session's start is answered, by the
  // parent's loop.
  for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
    began = now_us();
    fd = ::open(path.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      (void)usleep(10'000);
    }
  }
  std::array<char, 64> bytes{};
  pollfd ready{fd, POLLIN, 0};
  // The local answers: the write taken whole, the channel readable and at
  // its end.
  const bool ran = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                   poll(&ready, 1, 0) == 1 && read(fd, bytes.data(), 4) == 0;
  if (fd >= 0) {
    (void)close(fd);
  }
  if (!ran) {
    fail("run the device once before it is used");
  }
  (void)std::printf("orvane-guest-link: /dev/%s ready; its warm-up ran the device for %.1f ms\n", name,
                    static_cast<double>(now_us() - began) / 1000.0);
  (void)std::fflush(stdout);
  _exit(0);
}

}  // namespace guest_link
