// orvane-sweep-runner: the guest's end of the fault sweep. Over its step
// port it says it is ready, and the host answers with the program to run
// next (the host has set that case's faults first, over a channel of its
// own the machine cannot reach). It runs the program as the sandbox's
// sweep does, collects what the sandbox collects and sends it back:
//
//   guest: ready
//   host:  run seedwell NAME | run power NAME | end
//   guest: outcome NAME
//          error TEXT                        only when the case could not be run as the
//                                            sweep runs it (the host fails the case with it)
//          exit STATUS | exit running
//          descriptors [AFTER_3 [AFTER_10]]
//          credit ENTROPY_COUNT BUF_SIZE     one a RNDADDENTROPY, from the kernel's trace
//          log LINE                          one a platform log record
//          done
//
// seedwell runs with its sleeps shortened (libquick_sleep) until it exits,
// or until the kernel has traced 3 and then 10 of its RNDADDENTROPY calls,
// its descriptors counted at each; then it is killed. The power service
// runs "wake standby" until it exits.
//
//   orvane-sweep-runner STEP_PORT

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/full_transfer.h"
#include "tools/open_descriptors.h"

namespace {

constexpr const char* kTrace = "/sys/kernel/tracing/trace";
constexpr const char* kLog = "/run/orvane/log";
constexpr const char* kQuickSleep = "/lib/orvane/libquick_sleep.so";
constexpr std::size_t kMaxLine = 512;
// How long a program may take to reach each point of its run; past it the
// case ends with what it has, and the host's check says what was missing.
constexpr auto kPhase = std::chrono::seconds(30);

int s_port = -1;

bool send_text(const std::string& text) { return tools::write_whole(s_port, text.data(), text.size()) == text.size(); }

// The host's next line, without its newline; false at the end of the port.
bool next_line(std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    const ssize_t n = read(s_port, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || line.size() > kMaxLine) {
      return false;
    }
    if (c == '\n') {
      return true;
    }
    line += c;
  }
}

// What the runner could not do for the case it runs: the first failure
// that would change its outcome, sent as the outcome's "error" line.
std::string s_error;

void fail(const char* what) {
  if (s_error.empty()) {
    s_error = std::string(what) + ": " + std::strerror(errno);
  }
}

std::string read_file(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(path);
    return text;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  if (n < 0) {
    fail(path);
  }
  (void)close(fd);
  return text;
}

void empty_file(const char* path) {
  const int fd = open(path, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail(path);
    return;
  }
  (void)close(fd);
}

// The RNDADDENTROPY calls the kernel traced since the trace was emptied, as
// "credit COUNT SIZE" lines, and how many.
int traced_credits(std::string* lines) {
  const std::string trace = read_file(kTrace);
  int found = 0;
  for (std::size_t at = trace.find("rndaddentropy:"); at != std::string::npos;
       at = trace.find("rndaddentropy:", at + 1)) {
    ++found;
    if (lines != nullptr) {
      const std::size_t end = trace.find('\n', at);
      const std::string record = trace.substr(at, end - at);
      const std::size_t count = record.find(" count=");
      const std::size_t size = record.find(" size=");
      if (count != std::string::npos && size != std::string::npos) {
        // The kprobe prints both as signed decimals.
        *lines += "credit " + std::to_string(std::strtol(record.c_str() + count + 7, nullptr, 10)) + " " +
                  std::to_string(std::strtol(record.c_str() + size + 6, nullptr, 10)) + "\n";
      }
    }
  }
  return found;
}

// The program started as a child, or -1 (the case's error says why).
pid_t start(const char* program, const char* const* args, bool quick) {
  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
    return -1;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
      _exit(126);
    }
    if (quick && setenv("LD_PRELOAD", kQuickSleep, 1) != 0) {
      _exit(126);
    }
    (void)execv(program, const_cast<char* const*>(args));
    _exit(127);
  }
  return pid;
}

// Waits until `reached` holds or the child `pid` exits, at most kPhase.
// True when `reached` held; `status` is set when the program exited. A
// wait that fails ends the case with its error, as if the program had gone.
template <typename Reached>
bool run_until(pid_t pid, Reached reached, int& status, bool& exited) {
  const auto deadline = std::chrono::steady_clock::now() + kPhase;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached()) {
      return true;
    }
    int raw = 0;
    const pid_t waited = waitpid(pid, &raw, WNOHANG);
    if (waited < 0 && errno != EINTR) {
      fail("waitpid");
      exited = true;
      return false;
    }
    if (waited == pid) {
      exited = true;
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return reached();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Only ever a child of the runner's own: never 0 or -1, which kill() would
// take for a process group or every process.
void kill_and_reap(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  if (kill(pid, SIGKILL) != 0) {
    fail("kill");
  }
  while (waitpid(pid, nullptr, 0) < 0) {
    if (errno != EINTR) {
      fail("waitpid");
      return;
    }
  }
}

// Runs one case; what came of it, as the outcome's lines before the log.
std::string run_case(const std::string& program) {
  int status = 0;
  bool exited = false;
  std::string descriptors = "descriptors";
  if (program == "seedwell") {
    static const char* const kArgs[] = {"seedwell", nullptr};
    const pid_t pid = start("/system/bin/seedwell", kArgs, true);
    if (pid < 0) {
      return "exit running\ndescriptors\n";
    }
    int samples = 0;
    for (const int passes : {3, 10}) {
      if (!run_until(
              pid, [passes] { return traced_credits(nullptr) >= passes; }, status, exited) ||
          exited) {
        break;
      }
      const int settled = tools::settled_descriptors(pid);
      if (settled < 0) {
        fail("counting the program's descriptors");
      }
      descriptors += ' ';
      descriptors += std::to_string(settled);
      ++samples;
    }
    if (!exited && samples < 2) {
      // Short of its passes: it may be on its way out.
      (void)run_until(
          pid, [] { return false; }, status, exited);
    }
    if (!exited) {
      kill_and_reap(pid);
    }
  } else {
    static const char* const kArgs[] = {"power-service", "wake", "standby", nullptr};
    const pid_t pid = start("/system/bin/power-service", kArgs, false);
    if (pid < 0) {
      return "exit running\ndescriptors\n";
    }
    (void)run_until(
        pid, [] { return false; }, status, exited);
    if (!exited) {
      kill_and_reap(pid);
    }
  }
  std::string lines = exited ? "exit " + std::to_string(status) + "\n" : "exit running\n";
  lines += descriptors + "\n";
  (void)traced_credits(&lines);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fputs("usage: orvane-sweep-runner STEP_PORT\n", stderr);
    return 2;
  }
  s_port = open(argv[1], O_RDWR | O_CLOEXEC);
  if (s_port < 0) {
    (void)std::fprintf(stderr, "orvane-sweep-runner: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  (void)setenv("ORVANE_LOG_FILE", kLog, 1);
  std::string line;
  while (send_text("ready\n") && next_line(line)) {
    const std::size_t space = line.find(' ', 4);
    if (line.rfind("run ", 0) != 0 || space == std::string::npos) {
      return line == "end" ? 0 : 1;
    }
    const std::string program = line.substr(4, space - 4);
    if (program != "seedwell" && program != "power") {
      return 1;
    }
    s_error.clear();
    empty_file(kTrace);
    empty_file(kLog);
    // A case whose trace or log could not be emptied would count what an
    // earlier case left: it is not run.
    const std::string ran = s_error.empty() ? run_case(program) : "exit running\ndescriptors\n";
    const std::string log = read_file(kLog);
    std::string outcome = "outcome " + line.substr(space + 1) + "\n";
    if (!s_error.empty()) {
      outcome += "error " + s_error + "\n";
    }
    outcome += ran;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      outcome += "log " + log.substr(at, end - at) + "\n";
      at = end + 1;
    }
    if (!send_text(outcome + "done\n")) {
      return 1;
    }
  }
  return 1;
}
