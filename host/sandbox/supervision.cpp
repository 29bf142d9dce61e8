#include "host/sandbox/supervision.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

namespace sandbox {
namespace {

// How long the end of the guest's namespace is waited for, once its keeper
// has gone; its processes are killed by then, and only their exit is left.
constexpr int kNamespaceEndMs = 10'000;

}  // namespace

int exit_code(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

sigset_t stop_signals(bool with_child) {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&set, sig);
  }
  if (with_child) {
    sigaddset(&set, SIGCHLD);
  }
  return set;
}

// Waits for `child`, passing stop signals on to `target` (a process, or a
// group when negative), reaping whatever else ends; returns the child's
// exit code. The signals are blocked in every process of the sandbox.
int wait_passing_signals(pid_t child, pid_t target) {
  const sigset_t wanted = stop_signals(true);
  for (;;) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended == child) {
        return exit_code(status);
      }
    }
    const int sig = sigwaitinfo(&wanted, nullptr);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      (void)kill(target, sig);
    }
  }
}

int supervise(const GuestProcesses& guest, const SandboxOptions& options, emuhost::EmulatorHost& host,
              emuhost::EventLog& events) {
  using std::chrono::steady_clock;
  const sigset_t wanted = stop_signals(true);
  const auto deadline = steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(options.timeout_s));
  std::optional<steady_clock::time_point> kill_at;
  // SIGKILL goes to the guest's group at once, so that it runs no further,
  // and to the keeper, whose end takes the rest of the namespace with it.
  const auto kill_guest = [&] {
    if (guest.guest > 0) {
      (void)kill(-guest.guest, SIGKILL);
    }
    (void)kill(guest.keeper, SIGKILL);
  };
  const auto end_guest = [&](const emuhost::Event& why) {
    events.add(why);
    if (options.stop_signal == SIGKILL) {
      kill_guest();
    } else {
      (void)kill(guest.keeper, options.stop_signal);
    }
    kill_at = steady_clock::now() + std::chrono::seconds(options.stop_signal == SIGKILL ? 0 : 2);
  };
  for (;;) {
    int status = 0;
    if (waitpid(guest.keeper, &status, WNOHANG) == guest.keeper) {
      const int code = exit_code(status);
      events.add(emuhost::Event("guest-exit").with("status", code));
      // The keeper is gone; the run ends once the namespace's process 1,
      // and so every process the guest started, is gone too.
      if (guest.init_pidfd >= 0) {
        pollfd ended{guest.init_pidfd, POLLIN, 0};
        (void)poll(&ended, 1, kNamespaceEndMs);
        (void)close(guest.init_pidfd);
      }
      return kill_at ? kExitTimedOut : code;
    }
    const auto now = steady_clock::now();
    if (!kill_at && now >= deadline) {
      // Said as it happens: the exit status alone (124) does not say why.
      (void)std::fprintf(stderr,
                         "orvane-sandbox: the guest ran for the run's timeout of %g s and is ended"
                         " (--timeout=SECONDS sets it)\n",
                         options.timeout_s);
      end_guest(emuhost::Event("guest-timeout"));
    }
    if (kill_at && now >= *kill_at) {
      kill_guest();
      // A guest blocked on a device read is released by the host as well.
      host.stop();
    }
    const std::chrono::nanoseconds tick = std::chrono::milliseconds(50);
    const std::chrono::nanoseconds wait = kill_at ? tick : std::min<std::chrono::nanoseconds>(deadline - now, tick);
    timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    const int sig = sigtimedwait(&wanted, nullptr, &ts);
    if (!kill_at && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)) {
      end_guest(emuhost::Event("sandbox-stopped").with("signal", sig));
    }
  }
}

}  // namespace sandbox
