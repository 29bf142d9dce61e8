// orvane-hostile-local: a local program of the guest that takes all it may
// of the links, as an unprivileged app could, for the machine's scenario
// that shows it cannot take them from the others. It drops to user nobody,
// then:
//  - opens the pipe device until an open fails, and says how many and why,
//    and what a child of the same user gets when it opens one more;
//  - connects to the qemud socket until a connection is closed at once, asks
//    each for hw-control and never reads its answer, and says what a child
//    of the same user gets when it connects once more;
//  - leaves reads waiting on a part of its channels, which a thread of its
//    own interrupts with signals every 50 ms, so that they end and wait again;
//  - polls another part without end;
//  - writes batched requests of 65,520 bytes to the misc service on one
//    channel as fast as the device takes them, and never reads an answer.
// It prints "hostile: ready" once all of that runs, and runs until killed.
//
//   orvane-hostile-local PIPE_DEVICE QEMUD_SOCKET

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "vm/guest/hostile_qemud.h"
#include "vm/guest/hostile_users.h"

namespace {

using hostile::kMaxTries;
constexpr int kReaders = 16;
using hostile::kNobody;

std::array<int, kMaxTries> s_channels;
int s_opened = 0;

void on_signal(int /*sig*/) {}

// Reader i's place: its tid, for the interrupter, and the channel it reads.
struct Reader {
  std::atomic<pid_t> tid{0};
  int channel = -1;
};
std::array<Reader, kReaders> s_readers;

void* reader(void* arg) {
  Reader& me = *static_cast<Reader*>(arg);
  me.tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  std::array<char, 4096> buf;
  for (;;) {
    (void)read(me.channel, buf.data(), buf.size());
  }
}

void* interrupter(void* /*arg*/) {
  for (;;) {
    (void)usleep(50'000);
    for (const Reader& r : s_readers) {
      if (const pid_t tid = r.tid.load(); tid > 0) {
        (void)syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
      }
    }
  }
}

void* poller(void* /*arg*/) {
  std::array<pollfd, kMaxTries> fds{};
  const int first = 1 + kReaders;
  const int count = s_opened > first ? s_opened - first : 0;
  for (int i = 0; i < count; ++i) {
    fds[static_cast<std::size_t>(i)] = pollfd{s_channels[static_cast<std::size_t>(first + i)], POLLIN, 0};
  }
  for (;;) {
    (void)poll(fds.data(), static_cast<nfds_t>(count), 200);
  }
}

void* writer(void* /*arg*/) {
  // Requests for 4096 bytes each, as many as one write takes: the length
  // word, then the text.
  static std::array<char, 65'520> batch;
  constexpr char kText[] = "get_random=4096";
  constexpr std::size_t kRequest = 4 + sizeof(kText);
  std::size_t at = 0;
  for (; at + kRequest <= batch.size(); at += kRequest) {
    const std::uint32_t length = sizeof(kText);
    std::memcpy(batch.data() + at, &length, 4);
    std::memcpy(batch.data() + at + 4, kText, sizeof(kText));
  }
  for (;;) {
    (void)write(s_channels[0], batch.data(), at);
  }
}

void start(void* (*body)(void*), void* arg) {
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, body, arg) != 0) {
    (void)std::printf("hostile: cannot start a thread\n");
    _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: orvane-hostile-local PIPE_DEVICE QEMUD_SOCKET\n", stderr);
    return 2;
  }
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    (void)std::printf("hostile: cannot become user nobody: %s\n", std::strerror(errno));
    return 1;
  }
  int why = 0;
  while (s_opened < kMaxTries) {
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = errno;
      break;
    }
    s_channels[static_cast<std::size_t>(s_opened++)] = fd;
  }
  (void)std::printf("hostile: opened %d channels, then: %s\n", s_opened, why != 0 ? std::strerror(why) : "no refusal");
  if (s_opened < 2 + kReaders) {
    return 1;
  }
  // A child of the same user is of the same share: a fork does not buy more.
  if (const pid_t child = fork(); child == 0) {
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    (void)std::printf("hostile: a child of the same user opens one more, then: %s\n",
                      fd < 0 ? std::strerror(errno) : "it opened");
    _exit(0);
  } else if (child > 0) {
    (void)waitpid(child, nullptr, 0);
  }
  constexpr char kConnect[] = "pipe:QemuMiscPipe";
  if (write(s_channels[0], kConnect, sizeof(kConnect)) != static_cast<ssize_t>(sizeof(kConnect))) {
    (void)std::printf("hostile: cannot connect to the misc service: %s\n", std::strerror(errno));
    return 1;
  }

  int held = 0;
  bool refused = false;
  for (int i = 0; i < kMaxTries && !refused; ++i) {
    const int fd = hostile::connect_qemud(argv[2]);
    refused = fd < 0 || hostile::closed_at_once(fd);
    held += refused ? 0 : 1;
  }
  (void)std::printf("hostile: holds %d qemud connections, then: %s\n", held,
                    refused ? "one closed at once" : "no refusal");
  if (const pid_t child = fork(); child == 0) {
    const int fd = hostile::connect_qemud(argv[2]);
    (void)std::printf("hostile: a child of the same user connects to qemud, then: %s\n",
                      fd < 0 || hostile::closed_at_once(fd) ? "one closed at once" : "it was served");
    _exit(0);
  } else if (child > 0) {
    (void)waitpid(child, nullptr, 0);
  }

  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: a waiting read ends
  (void)sigaction(SIGUSR1, &action, nullptr);
  for (std::size_t i = 0; i < s_readers.size(); ++i) {
    s_readers[i].channel = s_channels[1 + i];
    start(reader, &s_readers[i]);
  }
  start(interrupter, nullptr);
  start(poller, nullptr);
  start(writer, nullptr);
  (void)std::printf("hostile: ready\n");
  for (;;) {
    (void)pause();
  }
}
