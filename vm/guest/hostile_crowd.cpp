// orvane-hostile-crowd: a crowd of local programs of four unprivileged users
// that cooperate to take the pipe device and the qemud socket from the
// system's daemons, for the machine's scenario that shows they cannot, and
// an honest client of a fifth user beside them. It starts as root, puts
// itself and every process it starts in a process group of its own (so
// that one SIGKILL of the group ends them all), and for each of the two
// four users:
//  - a chain of three generations, each opening the device until an open
//    fails and handing all it holds to a child before it exits;
//  - from the last of the chain, 16 writers, each on a channel of its own
//    to the misc service, writing batched requests of 65,520 bytes as fast
//    as the device takes them and never reading an answer;
//  - 3 readers of 16 threads each, whose reads wait on the rest of its
//    channels, so that the user sits at its share of waiting requests;
//  - a process that connects to the qemud socket until a connection is
//    closed at once, asks each for hw-control and never reads the answer.
// The honest client (user 65532), a newcomer beside four users at their
// share, then runs misc exchanges of 256 bytes, one at a time, and says
// after each how many succeeded and failed.
// It prints "crowd: ready" once all of that runs, and runs until killed.
//
//   orvane-hostile-crowd PIPE_DEVICE QEMUD_SOCKET

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vm/guest/hostile_misc.h"
#include "vm/guest/hostile_process.h"
#include "vm/guest/hostile_qemud.h"
#include "vm/guest/hostile_users.h"

namespace {

constexpr std::array<uid_t, 4> kUsers{65534, 65533, 65531, 65530};
constexpr uid_t kHonest = 65532;
constexpr int kGenerations = 3;
constexpr int kWriters = 16;
constexpr int kReaders = 3;
constexpr int kThreads = 16;
using hostile::kMaxTries;

const char* s_device = "";
const char* s_socket = "";
std::array<int, kMaxTries> s_channels;
int s_held = 0;
// Each user's chain says here that its crowd runs.
std::array<int, 2> s_ready{-1, -1};  // a pipe

constexpr const char* kTag = "crowd";

void write_forever(int fd) {
  static std::array<char, 65'520> batch;
  std::size_t at = 0;
  while (at + 20 <= batch.size()) {
    at += hostile::request(batch.data() + at, "get_random=4096");
  }
  for (;;) {
    (void)write(fd, batch.data(), at);
  }
}

void* read_forever(void* arg) {
  const int fd = *static_cast<const int*>(arg);
  std::array<char, 4096> buf;
  for (;;) {
    (void)read(fd, buf.data(), buf.size());
  }
}

void take_qemud(uid_t user) {
  int held = 0;
  for (int i = 0; i < kMaxTries; ++i) {
    const int fd = hostile::connect_qemud(s_socket);
    if (fd < 0 || hostile::closed_at_once(fd)) {
      break;
    }
    ++held;
  }
  (void)std::printf("crowd %u: holds %d qemud connections, then: one closed at once\n", static_cast<unsigned>(user),
                    held);
  for (;;) {
    (void)pause();
  }
}

// The last generation of a user's chain: its writers and readers.
void hold(uid_t user) {
  int next = 0;
  for (int i = 0; i < kWriters && next < s_held; ++i, ++next) {
    const int fd = s_channels[static_cast<std::size_t>(next)];
    if (hostile::connect_misc(fd)) {
      (void)hostile::spawn(kTag, [fd] { write_forever(fd); });
    }
  }
  const int first = next;
  for (int r = 0; r < kReaders && first < s_held; ++r) {
    (void)hostile::spawn(kTag, [first, r] {
      for (int t = 0; t < kThreads; ++t) {
        const int channel = first + (r * kThreads + t) % (s_held - first);
        pthread_t thread{};
        (void)pthread_create(&thread, nullptr, read_forever, &s_channels[static_cast<std::size_t>(channel)]);
      }
      for (;;) {
        (void)pause();
      }
    });
  }
  (void)hostile::spawn(kTag, [user] { take_qemud(user); });
  (void)std::printf("crowd %u: ready\n", static_cast<unsigned>(user));
  constexpr char kReady = 'r';
  (void)write(s_ready[1], &kReady, 1);
  for (;;) {
    (void)pause();
  }
}

// Generation `generation` of a user's chain: opens until refused, then
// hands what it holds to the next and exits.
void chain(uid_t user, int generation) {
  int why = 0;
  const int before = s_held;
  while (s_held < kMaxTries) {
    const int fd = open(s_device, O_RDWR);  // inherited by the next generation
    if (fd < 0) {
      why = errno;
      break;
    }
    s_channels[static_cast<std::size_t>(s_held++)] = fd;
  }
  (void)std::printf("crowd %u: generation %d opened %d, holds %d, then: %s\n", static_cast<unsigned>(user), generation,
                    s_held - before, s_held, why != 0 ? std::strerror(why) : "no refusal");
  if (generation + 1 == kGenerations) {
    hold(user);
  }
  (void)hostile::spawn(kTag, [user, generation] { chain(user, generation + 1); });
}

void honest() {
  hostile::become(kTag, kHonest);
  int ok = 0;
  int failed = 0;
  for (;;) {
    ++(hostile::exchange(s_device) ? ok : failed);
    (void)std::printf("crowd honest: %d exchanges succeeded, %d failed\n", ok, failed);
    (void)usleep(200'000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs("usage: orvane-hostile-crowd PIPE_DEVICE QEMUD_SOCKET\n", stderr);
    return 2;
  }
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  s_device = argv[1];
  s_socket = argv[2];
  if (setpgid(0, 0) != 0) {
    (void)std::printf("crowd: cannot make a process group: %s\n", std::strerror(errno));
    return 1;
  }
  if (pipe(s_ready.data()) != 0) {
    (void)std::printf("crowd: cannot make a pipe: %s\n", std::strerror(errno));
    return 1;
  }
  for (const uid_t user : kUsers) {
    (void)hostile::spawn(kTag, [user] {
      hostile::become(kTag, user);
      chain(user, 0);
    });
  }
  // The honest client comes once both crowds run, as a program started
  // later would.
  std::array<char, kUsers.size()> ready{};
  std::size_t got = 0;
  while (got < ready.size()) {
    const ssize_t n = read(s_ready[0], ready.data() + got, ready.size() - got);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      (void)std::printf("crowd: a user's crowd did not start\n");
      return 1;
    }
    got += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  (void)hostile::spawn(kTag, honest);
  (void)std::printf("crowd: ready\n");
  for (;;) {
    (void)pause();
  }
}
