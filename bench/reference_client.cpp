// reference-client: the floor for one pass and one command. It does the same
// exchange with the host as seedwell's pass or a power command, with bare
// system calls and the tools' read loop, nothing else (no log record, no
// retry rule of its own), and prints the median time of one exchange. It
// needs the C library alone: neither of the platform's libraries, so its
// start-up is context beside seedwell's, not a floor for it.
//
//   reference-client misc COUNT     request, reply, RNDADDENTROPY, as a pass
//   reference-client frames COUNT   one wake frame, header then payload
// Runs as a guest in the sandbox.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_clock.h"
#include "seedwell/entropy_pass.h"
#include "tools/full_transfer.h"

namespace {

constexpr int kMaxCount = 100000;
std::array<int64_t, kMaxCount> s_samples;

int connect(const char* text) {
  const int fd = open("/dev/qemu_pipe", O_RDWR);
  if (fd < 0 || write(fd, text, std::strlen(text) + 1) < 0) {
    std::perror("reference-client: connect");
    std::exit(1);
  }
  return fd;
}

bool misc_exchange(int fd) {
  pool_request request{};
  request.entropy_count = 4096;
  request.buf_size = 512;
  uint32_t length = 15;
  if (write(fd, &length, 4) != 4 || write(fd, "get_random=512", 15) != 15 || tools::read_whole(fd, &length, 4) != 4 ||
      length != 512 || tools::read_whole(fd, request.buf, 512) != 512) {
    return false;
  }
  const int random = open("/dev/random", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool injected = random >= 0 && ioctl(random, kRndAddEntropy, &request) == 0;
  (void)close(random);
  return injected;
}

bool frame_exchange(int fd) {
  static constexpr char kPayload[] = "power:screen_state:wake";
  return write(fd, "0017", 4) == 4 && write(fd, kPayload, sizeof(kPayload) - 1) == sizeof(kPayload) - 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool misc = argc == 3 && std::strcmp(argv[1], "misc") == 0;
  const bool frames = argc == 3 && std::strcmp(argv[1], "frames") == 0;
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if ((!misc && !frames) || count <= 0 || count > kMaxCount) {
    (void)std::fprintf(stderr, "usage: reference-client misc|frames COUNT (at most %d)\n", kMaxCount);
    return 2;
  }
  const int fd = connect(misc ? "pipe:QemuMiscPipe" : "pipe:qemud:hw-control");
  const int64_t cpu_start = process_cpu_ns();
  for (int i = 0; i < count; ++i) {
    const int64_t start = now_ns();
    if (!(misc ? misc_exchange(fd) : frame_exchange(fd))) {
      (void)std::fprintf(stderr, "reference-client: exchange %d failed\n", i);
      return 1;
    }
    s_samples[static_cast<size_t>(i)] = now_ns() - start;
  }
  // The process's own CPU time, in user space and in the kernel, per exchange.
  const int64_t cpu_ns = (process_cpu_ns() - cpu_start) / count;
  (void)std::printf("median_ns=%lld count=%ld cpu_ns=%lld\n",
                    static_cast<long long>(median(std::span(s_samples.data(), static_cast<size_t>(count)))), count,
                    static_cast<long long>(cpu_ns));
  return 0;
}
