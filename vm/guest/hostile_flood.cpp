// orvane-hostile-flood: local attacks on the pipe device that try to hold
// the system's daemons back rather than shut them out, for the machine's
// scenarios that show they cannot. Beside each, two honest clients (root,
// and user 1999) run one misc exchange a second and say after each how
// many succeeded and failed.
//
//   orvane-hostile-flood held PIPE_DEVICE
//     A root process opens the device and binds the channel to the misc
//     service; a child drops to user nobody, keeps the descriptor, and
//     starts 140 threads that each leave a read waiting on it. Nobody's
//     reads are nobody's to pay for: past its share at the host they wait
//     in the guest, past its share of those they fail with ENOBUFS (never
//     EAGAIN: the descriptor blocks), and root keeps all of its own. Then four threads of root read one
//     O_NONBLOCK channel with one reply there, twelve rounds: none may wait.
//   orvane-hostile-flood writers PIPE_DEVICE PROCESSES USERS
//     PROCESSES processes, spread over USERS users from 65534 down, each on
//     a channel of its own to the hw-control service, writing batches of
//     64 KiB of commands as fast as the device takes them.
//   orvane-hostile-flood waits PIPE_DEVICE PROCESSES USERS
//     The same writers (none when PROCESSES is 0), and beside them a client
//     of user 1999 that times 40 misc requests, each from its write to the
//     host's answer (the write's return), and prints each: "flood wait: MS
//     ms", then "flood: waits done".
//   orvane-hostile-flood killers PIPE_DEVICE
//     Four processes of user nobody write hw-control batches, and one of
//     them is killed (SIGKILL) every 2 to 8 ms and another started: each
//     dies with its channel open and a write waiting, so the kernel
//     releases the channel for it, an interrupt pending.
//   orvane-hostile-flood waiters PIPE_DEVICE
//     Fourteen users each leave 64 blocking reads waiting on a channel of
//     their own, and three users each open 48 channels and poll each once
//     (POLLIN, 1 ms), so that the host holds a notifying poll for each.
//     Then root, five times: a blocking read of an idle hw-control channel,
//     ended by a signal, must end with EINTR (never EAGAIN), and a
//     poll(POLLIN, 500) of it must time out (never POLLERR): "flood: root's
//     reads: N EINTR, M other; root's polls: N timed out, M other".
//   orvane-hostile-flood exchanges PIPE_DEVICE LINK_PID
//     Alone, root's misc exchanges on one open channel, 1000 of them, each
//     timed from its write to its reply's last byte, and the CPU time the
//     link (process LINK_PID) spent on them: "flood exchange: MS ms" for
//     each, then "flood: link cpu NS ns over N exchanges".
//   orvane-hostile-flood rate PIPE_DEVICE
//     One writer of hw-control batches for 5 s, alone: "flood rate: BYTES
//     bytes in SECONDS s".
//
// Beside the writers and killers, two honest blocking writers (root, and
// user 1998) send a 26-byte hw-control command every 100 ms and say after
// each how many went whole, were refused with EAGAIN, or failed otherwise;
// and user 1000 runs `power-service wake standby wake standby` every 2 s
// and says how many runs exited 0.
//
// It puts itself and every process it starts in a process group of its own
// (one SIGKILL of the group ends them all), prints "flood: ready" once the
// attack runs, and runs until killed.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "vm/guest/hostile_misc.h"
#include "vm/guest/hostile_process.h"
#include "vm/guest/hostile_users.h"
#include "vm/guest/link/limits.h"

namespace {

using hostile::kNobody;
constexpr uid_t kHonestUser = 1999;
constexpr uid_t kHonestWriter = 1998;
constexpr uid_t kPowerUser = 1000;
constexpr int kHeldReaders = 140;
// What one user may leave waiting at the host and in the guest.
constexpr int kAtHostShare = static_cast<int>(guest_link::kAtHost.share);
constexpr int kWaitingShare = static_cast<int>(guest_link::kWaiting.share);
constexpr int kNonBlockingReaders = 4;
constexpr int kRounds = 12;
// How long a non-blocking read may take before it counts as waiting: far
// more than any answer takes, so that only a read that waits is counted.
constexpr int kWaitedS = 10;

const char* s_device = "";

void say(const char* what) {
  (void)std::printf("flood: %s\n", what);
  (void)std::fflush(stdout);
}

constexpr const char* kTag = "flood";

void honest(uid_t user) {
  if (user != 0) {
    hostile::become(kTag, user);
  }
  int ok = 0;
  int failed = 0;
  for (;;) {
    ++(hostile::exchange(s_device) ? ok : failed);
    (void)std::printf("flood honest %u: %d exchanges succeeded, %d failed\n", static_cast<unsigned>(user), ok, failed);
    (void)std::fflush(stdout);
    (void)sleep(1);
  }
}

// --- held: root's channel in nobody's hands -----------------------------

int s_held = -1;
std::atomic<int> s_refused{0};
std::atomic<int> s_again{0};
std::atomic<int> s_started{0};

void* hold_a_read(void* /*arg*/) {
  s_started.fetch_add(1);
  std::array<char, 4096> buf;
  for (;;) {
    if (read(s_held, buf.data(), buf.size()) < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      (errno == EAGAIN ? s_again : s_refused).fetch_add(1);
      for (;;) {
        (void)pause();
      }
    }
  }
}

void nobody_holds(int ready) {
  hostile::become(kTag, kNobody);
  for (int i = 0; i < kHeldReaders; ++i) {
    pthread_t thread{};
    (void)pthread_create(&thread, nullptr, hold_a_read, nullptr);
  }
  // Every thread has started, and every read past nobody's shares failed:
  // the rest wait. (Shares that let all of them wait never get here.)
  constexpr int kPast = kHeldReaders - kAtHostShare - kWaitingShare;
  while (s_started.load() < kHeldReaders || s_refused.load() + s_again.load() < kPast) {
    (void)usleep(20'000);
  }
  (void)std::printf("flood: nobody's %d readers of root's channel: %d refused (ENOBUFS), %d EAGAIN, the rest wait\n",
                    kHeldReaders, s_refused.load(), s_again.load());
  (void)std::fflush(stdout);
  (void)write(ready, "r", 1);
  for (;;) {
    (void)pause();
  }
}

// One read of a channel by a thread of its own, and what it gave.
struct NonBlockingRead {
  int fd = -1;
  ssize_t got = 0;
  int error = 0;
  std::atomic<bool> done{false};
};

void* read_once(void* arg) {
  auto& me = *static_cast<NonBlockingRead*>(arg);
  std::array<char, 8> buf;
  me.got = read(me.fd, buf.data(), buf.size());
  me.error = me.got < 0 ? errno : 0;
  me.done.store(true);
  return nullptr;
}

void on_usr1(int /*sig*/) {}

// Twelve rounds of one reply read by four threads at once.
void non_blocking_rounds() {
  struct sigaction wake {};
  wake.sa_handler = on_usr1;  // no SA_RESTART: a waiting read ends
  (void)sigaction(SIGUSR1, &wake, nullptr);
  const int fd = hostile::open_misc(s_device, O_NONBLOCK);
  if (fd < 0) {
    (void)std::printf("flood: cannot open a non-blocking channel: %s\n", std::strerror(errno));
    return;
  }
  int waited = 0;
  int gave = 0;
  int again = 0;
  int other = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::array<char, 32> ask{};
    const std::size_t size = hostile::request(ask.data(), "get_random=16");
    pollfd ready{fd, POLLIN, 0};
    if (write(fd, ask.data(), size) != static_cast<ssize_t>(size) || poll(&ready, 1, -1) != 1) {
      (void)std::printf("flood: a non-blocking round could not start: %s\n", std::strerror(errno));
      return;
    }
    std::array<NonBlockingRead, kNonBlockingReaders> reads;
    std::array<pthread_t, kNonBlockingReaders> threads{};
    for (int i = 0; i < kNonBlockingReaders; ++i) {
      reads[i].fd = fd;
      (void)pthread_create(&threads[i], nullptr, read_once, &reads[i]);
    }
    for (int i = 0; i < kNonBlockingReaders; ++i) {
      timespec limit{};
      (void)clock_gettime(CLOCK_REALTIME, &limit);
      limit.tv_sec += kWaitedS;
      if (pthread_timedjoin_np(threads[i], nullptr, &limit) != 0) {
        ++waited;
        (void)pthread_kill(threads[i], SIGUSR1);
        (void)pthread_join(threads[i], nullptr);
      }
      ++(reads[i].got > 0 ? gave : reads[i].error == EAGAIN ? again : other);
    }
    // What is left of the reply, so that each round starts with none.
    std::array<char, 64> rest;
    while (read(fd, rest.data(), rest.size()) > 0) {
    }
  }
  (void)close(fd);
  (void)std::printf(
      "flood: non-blocking readers: %d rounds of %d, %d reads still waiting after %d s, %d gave bytes, %d EAGAIN, "
      "%d other\n",
      kRounds, kNonBlockingReaders, waited, kWaitedS, gave, again, other);
  (void)std::fflush(stdout);
}

int held() {
  const int fd = hostile::open_misc(s_device);
  if (fd < 0) {
    (void)std::printf("flood: root cannot open the device: %s\n", std::strerror(errno));
    return 1;
  }
  s_held = fd;
  int ready[2];
  if (pipe(ready) != 0) {
    return 1;
  }
  (void)hostile::spawn(kTag, [&ready] { nobody_holds(ready[1]); });
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    say("nobody's readers did not start");
    return 1;
  }
  (void)close(fd);  // nobody's now
  (void)hostile::spawn(kTag, [] { honest(0); });
  (void)hostile::spawn(kTag, [] { honest(kHonestUser); });
  say("ready");
  non_blocking_rounds();
  for (;;) {
    (void)pause();
  }
}

// --- writers: a flood of hw-control batches -------------------------------

// 64 KiB of hw-control commands, each four hex digits of length and its
// text; the bytes a batch fills.
using Batch = std::array<char, 65'536>;
std::size_t fill_batch(Batch& batch) {
  constexpr char kCommand[] = "001apower:screen_state:standby";
  constexpr std::size_t kSize = sizeof(kCommand) - 1;
  std::size_t at = 0;
  while (at + kSize <= batch.size()) {
    std::memcpy(batch.data() + at, kCommand, kSize);
    at += kSize;
  }
  return at;
}

// A channel of the device bound to the hw-control service; -1 when it
// cannot be had.
int open_hw_control() {
  const int fd = open(s_device, O_RDWR | O_CLOEXEC);
  constexpr char kConnect[] = "pipe:qemud:hw-control";
  if (fd >= 0 && write(fd, kConnect, sizeof(kConnect)) != static_cast<ssize_t>(sizeof(kConnect))) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

void write_forever(uid_t user) {
  hostile::become(kTag, user);
  const int fd = open_hw_control();
  if (fd < 0) {
    (void)std::printf("flood: a writer of user %u cannot connect: %s\n", static_cast<unsigned>(user),
                      std::strerror(errno));
    return;
  }
  static Batch batch;
  const std::size_t size = fill_batch(batch);
  for (;;) {
    (void)write(fd, batch.data(), size);
  }
}

// An honest blocking writer of hw-control commands, one every 100 ms.
void honest_writer(uid_t user) {
  if (user != 0) {
    hostile::become(kTag, user);
  }
  const int fd = open_hw_control();
  int sent = 0;
  int again = 0;
  int failed = 0;
  constexpr char kCommand[] = "001apower:screen_state:standby";
  constexpr auto kSize = static_cast<ssize_t>(sizeof(kCommand) - 1);
  for (;;) {
    const ssize_t n = fd >= 0 ? write(fd, kCommand, kSize) : -1;
    ++(n == kSize ? sent : n < 0 && errno == EAGAIN ? again : failed);
    (void)std::printf("flood honest writer %u: %d whole, %d EAGAIN, %d failed\n", static_cast<unsigned>(user), sent,
                      again, failed);
    (void)std::fflush(stdout);
    (void)usleep(100'000);
  }
}

// The power service as a user other than root, every 2 s.
void power_service_runs() {
  hostile::become(kTag, kPowerUser);
  int ok = 0;
  int failed = 0;
  for (;;) {
    const pid_t child = fork();
    if (child == 0) {
      (void)execlp("power-service", "power-service", "wake", "standby", "wake", "standby", nullptr);
      _exit(127);
    }
    int status = 0;
    const bool ran = child > 0 && waitpid(child, &status, 0) == child;
    ++(ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ok : failed);
    (void)std::printf("flood power-service as %u: %d runs exited 0, %d failed\n", static_cast<unsigned>(kPowerUser), ok,
                      failed);
    (void)std::fflush(stdout);
    (void)sleep(2);
  }
}

void start_honest() {
  (void)hostile::spawn(kTag, [] { power_service_runs(); });
  (void)hostile::spawn(kTag, [] { honest(0); });
  (void)hostile::spawn(kTag, [] { honest(kHonestUser); });
  (void)hostile::spawn(kTag, [] { honest_writer(0); });
  (void)hostile::spawn(kTag, [] { honest_writer(kHonestWriter); });
}

void start_writers(int processes, int users) {
  for (int p = 0; p < processes; ++p) {
    const auto user = static_cast<uid_t>(kNobody - p % users);
    (void)hostile::spawn(kTag, [user] { write_forever(user); });
  }
  (void)std::printf("flood: %d writers of hw-control batches, over %d users\n", processes, users);
}

int writers(int processes, int users) {
  start_writers(processes, users);
  start_honest();
  say("ready");
  for (;;) {
    (void)pause();
  }
}

// --- waiters: a crowd of waiting reads and held polls ----------------------

void* read_and_wait(void* arg) {
  std::array<char, 64> buf;
  (void)read(*static_cast<int*>(arg), buf.data(), buf.size());
  return nullptr;
}

// User `user` leaves 64 blocking reads waiting on a misc channel of its own.
void leave_reads(uid_t user, int ready) {
  hostile::become(kTag, user);
  static int fd = hostile::open_misc(s_device);
  pthread_attr_t small{};
  (void)pthread_attr_init(&small);
  (void)pthread_attr_setstacksize(&small, 64 * 1024);
  for (int i = 0; i < kAtHostShare; ++i) {
    pthread_t thread{};
    (void)pthread_create(&thread, &small, read_and_wait, &fd);
  }
  (void)write(ready, "r", 1);
  for (;;) {
    (void)pause();
  }
}

// User `user` opens its share of channels and polls each once, briefly.
void leave_polls(uid_t user, int ready) {
  hostile::become(kTag, user);
  constexpr int kChannels = 48;
  for (int i = 0; i < kChannels; ++i) {
    const int fd = hostile::open_misc(s_device);
    pollfd once{fd, POLLIN, 0};
    (void)poll(&once, 1, 1);
  }
  (void)write(ready, "p", 1);
  for (;;) {
    (void)pause();
  }
}

int waiters() {
  struct sigaction wake {};
  wake.sa_handler = on_usr1;  // no SA_RESTART: a waiting read ends
  (void)sigaction(SIGUSR1, &wake, nullptr);
  int ready[2];
  if (pipe(ready) != 0) {
    return 1;
  }
  constexpr int kReaders = 14;
  constexpr int kPollers = 3;
  for (int u = 0; u < kReaders; ++u) {
    const auto user = static_cast<uid_t>(3000 + u);
    (void)hostile::spawn(kTag, [user, &ready] { leave_reads(user, ready[1]); });
  }
  for (int u = 0; u < kPollers; ++u) {
    const auto user = static_cast<uid_t>(3100 + u);
    (void)hostile::spawn(kTag, [user, &ready] { leave_polls(user, ready[1]); });
  }
  for (int i = 0; i < kReaders + kPollers; ++i) {
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1) {
      say("the crowd did not start");
      return 1;
    }
  }
  start_honest();
  say("ready");
  const int fd = open_hw_control();
  int eintr = 0;
  int other_reads = 0;
  int timed_out = 0;
  int other_polls = 0;
  for (int round = 0; round < 5; ++round) {
    NonBlockingRead me;
    me.fd = fd;
    pthread_t thread{};
    (void)pthread_create(&thread, nullptr, read_once, &me);
    (void)sleep(1);
    (void)pthread_kill(thread, SIGUSR1);
    (void)pthread_join(thread, nullptr);
    ++(me.got < 0 && me.error == EINTR ? eintr : other_reads);
    pollfd look{fd, POLLIN, 0};
    ++(poll(&look, 1, 500) == 0 ? timed_out : other_polls);
  }
  (void)std::printf("flood: root's reads: %d EINTR, %d other; root's polls: %d timed out, %d other\n", eintr,
                    other_reads, timed_out, other_polls);
  (void)std::fflush(stdout);
  for (;;) {
    (void)pause();
  }
}

// --- killers: writers killed as they write --------------------------------

int killers() {
  constexpr int kWriters = 4;
  std::array<pid_t, kWriters> writing{};
  for (pid_t& pid : writing) {
    pid = hostile::spawn(kTag, [] { write_forever(kNobody); });
  }
  start_honest();
  say("ready");
  unsigned seed = 1;
  for (unsigned long killed = 0;; ++killed) {
    (void)usleep(2'000 + static_cast<useconds_t>(rand_r(&seed) % 6'000));
    pid_t& victim = writing[static_cast<std::size_t>(rand_r(&seed)) % writing.size()];
    if (victim > 0) {
      (void)kill(victim, SIGKILL);
      (void)waitpid(victim, nullptr, 0);
    }
    victim = hostile::spawn(kTag, [] { write_forever(kNobody); });
    if (killed % 500 == 0) {
      (void)std::printf("flood: %lu writers killed\n", killed);
    }
  }
}

double seconds_since(const timespec& start) {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// One misc request's wait, from its write to the host's answer, on a
// channel opened before; its reply is read after, untimed.
int waits(int processes, int users) {
  constexpr int kSamples = 40;
  if (processes > 0) {
    start_writers(processes, users);
  }
  say("ready");
  (void)hostile::spawn(kTag, [] {
    hostile::become(kTag, kHonestUser);
    (void)sleep(1);  // the writers at their pace
    for (int i = 0; i < kSamples; ++i) {
      const int fd = hostile::open_misc(s_device);
      std::array<char, 32> ask{};
      const std::size_t size = hostile::request(ask.data(), "get_random=16");
      timespec start{};
      (void)clock_gettime(CLOCK_MONOTONIC, &start);
      const bool sent = fd >= 0 && write(fd, ask.data(), size) == static_cast<ssize_t>(size);
      const double waited = seconds_since(start);
      std::array<char, 4 + 16> reply{};
      std::size_t got = 0;
      while (sent && got < reply.size()) {
        const ssize_t n = read(fd, reply.data() + got, reply.size() - got);
        if (n <= 0) {
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      if (fd >= 0) {
        (void)close(fd);
      }
      if (sent) {
        (void)std::printf("flood wait: %.2f ms\n", waited * 1000.0);
      } else {
        (void)std::printf("flood wait: failed\n");
      }
      (void)std::fflush(stdout);
    }
    say("waits done");
  });
  for (;;) {
    (void)pause();
  }
}

// One writer alone, for 5 s: the bytes the device took.
int rate() {
  const int fd = open_hw_control();
  if (fd < 0) {
    (void)std::printf("flood: the writer cannot connect: %s\n", std::strerror(errno));
    return 1;
  }
  say("ready");
  static Batch batch;
  const std::size_t size = fill_batch(batch);
  timespec start{};
  (void)clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned long long bytes = 0;
  while (seconds_since(start) < 5.0) {
    const ssize_t n = write(fd, batch.data(), size);
    bytes += n > 0 ? static_cast<unsigned long long>(n) : 0;
  }
  (void)std::printf("flood rate: %llu bytes in %.3f s\n", bytes, seconds_since(start));
  (void)std::fflush(stdout);
  for (;;) {
    (void)pause();
  }
}

// The CPU time process `pid` has run, in ns (the scheduler's count, finer
// than the clock ticks of its stat); -1 when it cannot be read.
long long cpu_ns(long pid) {
  std::array<char, 64> path{};
  (void)std::snprintf(path.data(), path.size(), "/proc/%ld/schedstat", pid);
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::array<char, 128> text{};
  const ssize_t n = read(fd, text.data(), text.size() - 1);
  (void)close(fd);
  char* end = nullptr;
  const long long ns = n > 0 ? std::strtoll(text.data(), &end, 10) : -1;
  return end != nullptr && end != text.data() ? ns : -1;
}

int exchanges(long link_pid) {
  constexpr int kExchanges = 1000;
  const int fd = hostile::open_misc(s_device);
  if (fd < 0) {
    (void)std::printf("flood: root cannot open the device: %s\n", std::strerror(errno));
    return 1;
  }
  say("ready");
  std::array<char, 32> ask{};
  const std::size_t size = hostile::request(ask.data(), "get_random=16");
  const long long before = cpu_ns(link_pid);
  int done = 0;
  for (; done < kExchanges; ++done) {
    timespec start{};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    if (write(fd, ask.data(), size) != static_cast<ssize_t>(size)) {
      break;
    }
    std::array<char, 4 + 16> reply{};
    std::size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = read(fd, reply.data() + got, reply.size() - got);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (got < reply.size()) {
      break;
    }
    (void)std::printf("flood exchange: %.3f ms\n", seconds_since(start) * 1000.0);
  }
  const long long after = cpu_ns(link_pid);
  (void)std::printf("flood: link cpu %lld ns over %d exchanges\n", before >= 0 && after >= 0 ? after - before : -1,
                    done);
  say("exchanges done");
  for (;;) {
    (void)pause();
  }
}

int whole(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 && value <= 256 ? static_cast<int>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool counted = argc == 5 && whole(argv[4]) > 0 && (whole(argv[3]) > 0 || std::strcmp(argv[3], "0") == 0);
  const bool is_held = argc == 3 && mode == "held";
  const bool is_rate = argc == 3 && mode == "rate";
  const bool is_killers = argc == 3 && mode == "killers";
  const bool is_waiters = argc == 3 && mode == "waiters";
  const bool is_exchanges = argc == 4 && mode == "exchanges" && std::strtol(argv[3], nullptr, 10) > 0;
  const bool is_writers = counted && mode == "writers" && whole(argv[3]) > 0;
  const bool is_waits = counted && mode == "waits";
  if (!is_held && !is_rate && !is_killers && !is_waiters && !is_exchanges && !is_writers && !is_waits) {
    (void)std::fputs(
        "usage: orvane-hostile-flood held PIPE_DEVICE\n"
        "       orvane-hostile-flood writers PIPE_DEVICE PROCESSES USERS\n"
        "       orvane-hostile-flood waits PIPE_DEVICE PROCESSES USERS\n"
        "       orvane-hostile-flood killers PIPE_DEVICE\n"
        "       orvane-hostile-flood waiters PIPE_DEVICE\n"
        "       orvane-hostile-flood exchanges PIPE_DEVICE LINK_PID\n"
        "       orvane-hostile-flood rate PIPE_DEVICE\n",
        stderr);
    return 2;
  }
  s_device = argv[2];
  if (setpgid(0, 0) != 0) {
    (void)std::printf("flood: cannot make a process group: %s\n", std::strerror(errno));
    return 1;
  }
  if (is_held) {
    return held();
  }
  if (is_rate) {
    return rate();
  }
  if (is_killers) {
    return killers();
  }
  if (is_waiters) {
    return waiters();
  }
  if (is_exchanges) {
    return exchanges(std::strtol(argv[3], nullptr, 10));
  }
  return is_writers ? writers(whole(argv[3]), whole(argv[4])) : waits(whole(argv[3]), whole(argv[4]));
}
