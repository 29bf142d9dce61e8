// orvane-sandbox: runs a guest command against the simulated emulator host,
// in a private mount namespace whose /dev holds the simulated devices.

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator_host.h"
#include "event_log.h"
#include "pipe_fs.h"
#include "qemud_relay.h"

namespace fs = std::filesystem;
using namespace emuhost;

namespace {

// Given both when the timeout passes and when a signal to the sandbox ends the run; the event
// record tells the two apart.
constexpr int kExitTimedOut = 124;
// Used on both sides of the fork. A guest process that fails in its set-up exits with it too, and
// supervise() passes that on as the guest's status, so the caller sees 125 either way.
constexpr int kExitCannotStart = 125;

// Filled by parse_options() and read-only afterwards; the guest's process works on the copy it
// gets through fork().
struct Options {
  // One of "qemu", "brindle" and "none", as parse_options() lets nothing else in. start_guest()
  // compares the text, and "none" matches no branch there, so no device is made.
  std::string pipe = "qemu";
  std::string random = "stand-in";
  std::string platform;
  std::string events;
  // In seconds, fractions included, and more than 0.
  double timeout_s = 60;
  int stop_signal = SIGKILL;
  bool event_times = false;
  HostConfig host;
  // Points into argv rather than holding copies. After a successful parse it has at least one word
  // and ends with a null pointer, the form execvp needs.
  std::vector<char*> command;
};

// The text has to follow the options, modes and defaults that parse_options() and Options hold, as
// nothing ties them together.
void usage(std::FILE* out) {
  (void)std::fputs(
      "usage: orvane-sandbox [OPTIONS] -- COMMAND [ARG...]\n"
      "Runs COMMAND as the guest in a private mount namespace whose /dev holds the\n"
      "simulated emulator devices, and plays the emulator host while it runs.\n"
      "\n"
      "Guest devices:\n"
      "  --pipe=qemu|brindle|none      pipe device at /dev/qemu_pipe, at /dev/brindle_pipe,\n"
      "                                or none (default qemu)\n"
      "  --random=stand-in|kernel|symlink|none\n"
      "                                /dev/random: the recording stand-in, the real kernel\n"
      "                                device, a symbolic link to the stand-in, or none\n"
      "                                (default stand-in)\n"
      "Platform and records:\n"
      "  --platform=DIR                stand-in platform files: DIR/log (the platform log),\n"
      "                                DIR/property/ (properties), DIR/socket/ (local\n"
      "                                sockets, seen by the guest as /dev/socket); default a\n"
      "                                temporary directory, removed at the end\n"
      "  --events=FILE                 what crossed between guest and host, one event a line\n"
      "                                (default DIR/events)\n"
      "  --event-times                 start each event with t=SECONDS on the monotonic clock\n"
      "  --timeout=SECONDS             end the guest after this long (default 60)\n"
      "  --stop-signal=KILL|TERM       how the guest is ended; TERM lets a tool that runs it\n"
      "                                (valgrind, strace) report, SIGKILL follows in 2 s\n"
      "Host faults:\n"
      "  --fault=RULE                  fault on pipe channel transfers, repeatable:\n"
      "                                OP@N:ACTION[*COUNT] with OP r or w, N the call on the\n"
      "                                channel (the connect text is w@1), ACTION one of eintr,\n"
      "                                zero, short=BYTES, error=ERRNO, end=BYTES (the call\n"
      "                                takes at most BYTES, then the channel ends); *COUNT\n"
      "                                repeats it\n"
      "  --refuse=SERVICE              refuse pipe connects to SERVICE (QemuMiscPipe,\n"
      "                                qemud:hw-control)\n"
      "  --misc-reply=N:MODE           answer QemuMiscPipe request N (or * for all) with\n"
      "                                normal, len=L (length word L and L bytes), cut=K (only\n"
      "                                the first K bytes, then the channel ends), close (end\n"
      "                                the channel unanswered), silent (never answer),\n"
      "                                fill=HEX (those bytes repeated as the payload) or\n"
      "                                stall=K (only the first K bytes, the channel stays\n"
      "                                open); len, fill and stall combine with commas\n"
      "  --pipe-open-error=ERRNO       every open of the pipe device fails with ERRNO\n"
      "  --pipe-open-eintr=N           the first N opens of the pipe device fail with EINTR\n"
      "  --random-open-eintr=N         the first N opens of /dev/random fail with EINTR\n"
      "  --rndaddentropy-error=ERRNO   every RNDADDENTROPY fails with ERRNO\n"
      "  --qemud=MODE                  the qemud socket: normal, absent, lower (\"ok\"),\n"
      "                                reversed (\"KO\"), half (\"O\", then the end), split\n"
      "                                (\"O\", a pause, \"K\"), extra (\"OK\" and more bytes),\n"
      "                                none (hang up unanswered) or reset (reset the\n"
      "                                connection unanswered)\n"
      "  --qemud-take=BYTES            the qemud relay hangs up once it has read BYTES from\n"
      "                                a client (the service name counts)\n"
      "\n"
      "Exit status: the guest's; 128+N when signal N ended it; 124 when the timeout or a\n"
      "signal to the sandbox ended it; 125 when the sandbox could not start.\n",
      out);
}

// std::exit does not run the destructors of main()'s locals, so this is for failures before the
// host, the devices and the relay exist. Later failures are printed in place and fall through to
// the calls that stop them.
[[noreturn]] void cannot_start(const std::string& why) {
  (void)std::fprintf(stderr, "orvane-sandbox: cannot start: %s\n", why.c_str());
  std::exit(kExitCannotStart);
}

// Returns false once the error has been printed, and `options` may then be half filled. On true,
// options.command is ready for execvp.
bool parse_options(int argc, char** argv, Options& options) {
  // Starting at 256 keeps these values clear of 'h' and of the '?' that getopt_long returns on an
  // error.
  enum {
    kPipe = 256,
    kRandom,
    kPlatform,
    kEvents,
    kTimeout,
    kFault,
    kRefuse,
    kMiscReply,
    kPipeOpenError,
    kPipeOpenEintr,
    kRandomOpenEintr,
    kRndError,
    kQemud,
    kQemudTake,
    kStopSignal,
    kEventTimes,
    kHelp,
  };
  static const option kOptions[] = {
      {"pipe", required_argument, nullptr, kPipe},
      {"random", required_argument, nullptr, kRandom},
      {"platform", required_argument, nullptr, kPlatform},
      {"events", required_argument, nullptr, kEvents},
      {"timeout", required_argument, nullptr, kTimeout},
      {"fault", required_argument, nullptr, kFault},
      {"refuse", required_argument, nullptr, kRefuse},
      {"misc-reply", required_argument, nullptr, kMiscReply},
      {"pipe-open-error", required_argument, nullptr, kPipeOpenError},
      {"pipe-open-eintr", required_argument, nullptr, kPipeOpenEintr},
      {"random-open-eintr", required_argument, nullptr, kRandomOpenEintr},
      {"rndaddentropy-error", required_argument, nullptr, kRndError},
      {"qemud", required_argument, nullptr, kQemud},
      {"qemud-take", required_argument, nullptr, kQemudTake},
      {"stop-signal", required_argument, nullptr, kStopSignal},
      {"event-times", no_argument, nullptr, kEventTimes},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  const auto bad = [](const char* what, const char* value) {
    (void)std::fprintf(stderr, "orvane-sandbox: bad %s: '%s'\n", what, value);
    return false;
  };
  // Accepts 0 to 999999. "-1" and numbers too large for strtoul both come out as huge values and
  // fail the bound, while "12x" leaves *end at the x. `out` is written even on failure, so it
  // counts only after true.
  const auto count = [](const char* text, unsigned& out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    out = static_cast<unsigned>(value);
    return *text != '\0' && *end == '\0' && value < 1000000;
  };
  int opt = 0;
  // The '+' ends the scan at the first word that is no option, so that in "--event-times ls -h"
  // the -h goes to ls and does not print this usage.
  while ((opt = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
    const std::string value = optarg != nullptr ? optarg : "";
    switch (opt) {
      case kPipe:
        if (value != "qemu" && value != "brindle" && value != "none") return bad("--pipe", optarg);
        options.pipe = value;
        break;
      case kRandom:
        if (value != "stand-in" && value != "kernel" && value != "symlink" && value != "none") {
          return bad("--random", optarg);
        }
        options.random = value;
        break;
      case kPlatform:
        options.platform = value;
        break;
      case kEvents:
        options.events = value;
        break;
      case kTimeout: {
        char* end = nullptr;
        options.timeout_s = std::strtod(value.c_str(), &end);
        // An empty value parses as 0 and is refused. Writing the test as !(x > 0) rather than x <=
        // 0 also refuses "nan", for which both comparisons are false.
        if (*end != '\0' || !(options.timeout_s > 0)) return bad("--timeout", optarg);
        break;
      }
      case kFault: {
        const auto rule = parse_rule(value);
        if (!rule) return bad("--fault rule", optarg);
        // Rules are kept in the order given, and each further --fault adds one.
        options.host.rules.push_back(*rule);
        break;
      }
      case kRefuse:
        options.host.refused.insert(value);
        break;
      case kMiscReply:
        if (!parse_misc_reply(value, options.host)) return bad("--misc-reply", optarg);
        break;
      case kPipeOpenError:
      // The two options read an errno the same way; `opt` then decides which field takes it.
      case kRndError: {
        const auto err = parse_errno(value);
        if (!err) return bad("errno", optarg);
        (opt == kPipeOpenError ? options.host.pipe_open_error : options.host.rndaddentropy_error) = *err;
        break;
      }
      case kPipeOpenEintr:
        if (!count(value.c_str(), options.host.pipe_open_eintr)) return bad("--pipe-open-eintr", optarg);
        break;
      case kRandomOpenEintr:
        if (!count(value.c_str(), options.host.random_open_eintr)) return bad("--random-open-eintr", optarg);
        break;
      case kQemud: {
        const auto answer = parse_qemud_answer(value);
        if (!answer) return bad("--qemud", optarg);
        options.host.qemud = *answer;
        break;
      }
      case kQemudTake: {
        // Goes through a local so that host.qemud_take is set only from a value that passed the
        // check.
        unsigned take = 0;
        if (!count(value.c_str(), take)) return bad("--qemud-take", optarg);
        options.host.qemud_take = take;
        break;
      }
      case kEventTimes:
        options.event_times = true;
        break;
      case kStopSignal:
        if (value == "TERM") {
          options.stop_signal = SIGTERM;
        } else if (value == "KILL") {
          options.stop_signal = SIGKILL;
        } else {
          return bad("--stop-signal", optarg);
        }
        break;
      case kHelp:
      case 'h':
        usage(stdout);
        // Leaves before main() has set up anything, so there is nothing to undo.
        std::exit(0);
      default:
        // getopt_long has already printed its own message for an unknown option or a missing
        // argument.
        return false;
    }
  }
  // optind stands at the first word after the options, past a "--" if there was one.
  for (int i = optind; i < argc; ++i) {
    options.command.push_back(argv[i]);
  }
  if (options.command.empty()) {
    (void)std::fputs("orvane-sandbox: no guest command given\n", stderr);
    return false;
  }
  // execvp finds the end of the arguments by this null pointer. It is added after the check for an
  // empty command, which it would otherwise hide.
  options.command.push_back(nullptr);
  return true;
}

// Writes to a file that must already exist, in a single write(): the kernel takes an ID map whole
// in one call and not in pieces. A short write counts as failure, and close() comes first in the
// last line so that the descriptor is closed either way.
bool write_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// Gives the sandbox a mount namespace of its own, so that every mount it
// makes, the FUSE devices among them, goes away with it however it ends.
void enter_private_namespace() {
  // Root may make mounts already and needs only the mount namespace. Any other user first needs a
  // user namespace in which it holds that right.
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      cannot_start(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    }
  } else {
    // Read before unshare(): inside the new user namespace the IDs show as the overflow ID until
    // the maps are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // With both flags in one call the kernel makes the user namespace first, so the mount
    // namespace belongs to it and this process may mount there.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      cannot_start(std::string("not root, and this kernel does not give unprivileged user namespaces (") +
                   std::strerror(errno) + "); run as root, or allow them (sysctl user.max_user_namespaces," +
                   " kernel.unprivileged_userns_clone)");
    }
    // The order matters: without privilege the kernel refuses gid_map until setgroups has been
    // denied. A map line is inside ID, outside ID and length, so for user 1000 "0 1000 1" makes
    // that one user root inside and maps nobody else.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      cannot_start(std::string("cannot map this user into its namespace: ") + std::strerror(errno));
    }
    // Asked here so that the user reads a plain reason, instead of a failed mount when the devices
    // start.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      cannot_start(std::string("/dev/fuse is not open to this user (") + std::strerror(errno) +
                   "); run as root, or make /dev/fuse accessible");
    }
  }
  // A new mount namespace keeps the propagation of the mounts it copied. Where "/" is shared, as
  // on many systems, the sandbox's mounts would otherwise spread back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    cannot_start(std::string("cannot make mounts private: ") + std::strerror(errno));
  }
}

// For the forked process only. _exit skips the exit handlers and the stdio buffers copied from the
// sandbox, which the parent will run and flush itself. The message reads errno, so call it
// straight after the call that failed.
[[noreturn]] void guest_fail(const std::string& what) {
  (void)std::fprintf(stderr, "orvane-sandbox: guest set-up failed: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(kExitCannotStart);
}

// A file can be bind-mounted only over an existing file, so an empty one is created at `target`
// first and then covered. Any failure ends the guest's process, so callers need no check.
void bind_file(const std::string& source, const std::string& target) {
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    guest_fail("create " + target);
  }
  (void)close(fd);
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    guest_fail("bind " + source + " on " + target);
  }
}

// In the guest's process: lays out /dev and starts the command.
[[noreturn]] void start_guest(const Options& options, const std::string& work, const std::string& platform,
                              EventLog& events) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A group of its own, so ending the guest ends whatever it started too.
  (void)setpgid(0, 0);
  // A second namespace, for the guest alone: /dev is replaced below, and the sandbox, which goes
  // on serving the devices, must keep its own.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    guest_fail("private mount namespace");
  }
  // The real /dev is bound here before the tmpfs covers it, as its nodes could not be reached by
  // path afterwards. It is detached again once /dev is complete; the nodes bound from it are
  // mounts of their own and stay.
  const std::string host_dev = work + "/host-dev";
  if (mkdir(host_dev.c_str(), 0755) != 0 || mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    guest_fail("keep the host's /dev");
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
    guest_fail("mount a fresh /dev");
  }
  // A node the host does not have is left out rather than failing the run. /dev/random is not in
  // the list because --random decides what it is.
  for (const char* node : {"null", "zero", "full", "urandom", "tty"}) {
    if (access((host_dev + "/" + node).c_str(), F_OK) == 0) {
      bind_file(host_dev + "/" + node, std::string("/dev/") + node);
    }
  }
  const std::string devices = work + "/devices";
  // devices.start() has succeeded before the fork, so the files under `devices` are being served
  // by the time they are bound.
  if (options.pipe == "qemu") {
    bind_file(devices + "/pipe", "/dev/qemu_pipe");
  } else if (options.pipe == "brindle") {
    bind_file(devices + "/pipe", "/dev/brindle_pipe");
  }
  // With "none" no branch applies, and the fresh /dev simply has no random device.
  if (options.random == "stand-in") {
    bind_file(devices + "/random", "/dev/random");
  } else if (options.random == "kernel") {
    bind_file(host_dev + "/random", "/dev/random");
  } else if (options.random == "symlink") {
    bind_file(devices + "/random", "/dev/random-stand-in");
    if (symlink("random-stand-in", "/dev/random") != 0) {
      guest_fail("symlink /dev/random");
    }
  }
  // The directory the relay makes its socket in shows up here, so the guest finds
  // PLATFORM/socket/qemud as /dev/socket/qemud.
  if (mkdir("/dev/socket", 0755) != 0 ||
      mount((platform + "/socket").c_str(), "/dev/socket", nullptr, MS_BIND, nullptr) != 0) {
    guest_fail("bind /dev/socket");
  }
  (void)umount2(host_dev.c_str(), MNT_DETACH);

  (void)setenv("ORVANE_LOG_FILE", (platform + "/log").c_str(), 1);
  (void)setenv("ORVANE_PROPERTY_DIR", (platform + "/property").c_str(), 1);
  (void)setenv("ORVANE_SOCKET_DIR", "/dev/socket", 1);
  // A blocked mask survives both fork() and exec. Left as main() set it, the SIGTERM of
  // --stop-signal=TERM would stay pending in the guest and never reach it.
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  // Recorded before the attempt, since a successful exec leaves none of this code running. The
  // event therefore also appears for a command that cannot be run.
  events.add("guest exec command=" + quoted(options.command[0]));
  execvp(options.command[0], options.command.data());
  (void)std::fprintf(stderr, "orvane-sandbox: cannot run %s: %s\n", options.command[0], std::strerror(errno));
  // Reached only when execvp fails; 127 is the shell's status for a command that was not found.
  _exit(127);
}

// Gives signals the shell's form: a guest ended by SIGKILL, signal 9, yields 137, and by SIGTERM,
// signal 15, yields 143. The last 1 is a fallback, as waitpid() without further flags reports only
// exits and deaths by signal.
int exit_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

// Waits for the guest until it exits, the timeout passes or the sandbox is
// told to stop; ends the guest in the last two cases: `stop_signal` first,
// SIGKILL two seconds later.
int supervise(pid_t guest, const Options& options, EmulatorHost& host, EventLog& events) {
  using std::chrono::steady_clock;
  // sigtimedwait() below collects these, which works only because main() has blocked them. SIGPIPE
  // is blocked there as well but not waited for, so a write to a closed peer fails with an error
  // instead of ending the sandbox.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&wanted, sig);
  }
  // Taken on the steady clock, so setting the system time neither shortens nor stretches the run.
  // A timeout of 1.5 becomes 1,500,000,000 ns.
  const auto deadline = steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(options.timeout_s));
  // Empty while the guest runs freely. Once set, it is the time SIGKILL is due and also the mark
  // that the sandbox ended the guest, which turns the result into kExitTimedOut.
  std::optional<steady_clock::time_point> kill_at;
  // The negative number addresses the guest's process group, so its children in that group get the
  // signal too. With SIGKILL the due time is now, and the next pass of the loop goes on to
  // host.stop(); with SIGTERM the guest has 2 seconds to finish.
  const auto end_guest = [&](const std::string& why) {
    events.add(why);
    (void)kill(-guest, options.stop_signal);
    kill_at = steady_clock::now() + std::chrono::seconds(options.stop_signal == SIGKILL ? 0 : 2);
  };
  for (;;) {
    int status = 0;
    // Asked on every pass, whatever woke the loop, so the exit is noticed within about a tick even
    // if no SIGCHLD is seen.
    if (waitpid(guest, &status, WNOHANG) == guest) {
      const int code = exit_status(status);
      events.add("guest exit status=" + std::to_string(code));
      (void)kill(-guest, SIGKILL);  // anything the guest left behind
      // A guest that answers SIGTERM by exiting with 0 still gives 124 here; its own status is
      // kept in the event above.
      return kill_at ? kExitTimedOut : code;
    }
    const auto now = steady_clock::now();
    // The test of kill_at lets the timeout be recorded once, and not at all after a signal has
    // already ended the run.
    if (!kill_at && now >= deadline) {
      end_guest("guest timeout");
    }
    // Runs again on each pass until the guest has been reaped, so host.stop() has to bear repeated
    // calls.
    if (kill_at && now >= *kill_at) {
      (void)kill(-guest, SIGKILL);
      // A guest blocked on a device read is released by the host as well.
      host.stop();
    }
    const std::chrono::nanoseconds tick = std::chrono::milliseconds(50);
    // Cannot be negative: if the deadline had passed, kill_at would have been set above. With 20
    // ms left the wait is 20 ms, and with 3 s left it is one tick of 50 ms.
    const std::chrono::nanoseconds wait = kill_at ? tick : std::min<std::chrono::nanoseconds>(deadline - now, tick);
    timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    // Returns the signal taken, or -1 when the time runs out. SIGCHLD needs no branch, as it only
    // wakes the loop early for waitpid().
    const int sig = sigtimedwait(&wanted, nullptr, &ts);
    // Once the guest is being ended, further signals are taken and dropped, so a second SIGTERM
    // does not extend the grace time.
    if (!kill_at && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP)) {
      end_guest("sandbox stopped by signal " + std::to_string(sig));
    }
  }
}

}  // namespace

// Goes from the least to undo to the most: options, signals, namespace, directories, event record,
// then the host with its devices and relay, and the guest last. The way back runs in the reverse
// order.
int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    (void)std::fputs("Try 'orvane-sandbox --help'.\n", stderr);
    return 2;
  }
  // Signals are taken synchronously by supervise(); they stay blocked in
  // every thread the sandbox starts, and the guest unblocks them.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    sigaddset(&blocked, sig);
  }
  (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);

  // Comes before the first mount, so that every mount lands inside, and before any thread starts,
  // since the kernel refuses a new user namespace to a process with several threads.
  enter_private_namespace();

  // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
  // X's.
  char work_template[] = "/tmp/orvane-sandbox.XXXXXX";
  if (mkdtemp(work_template) == nullptr) {
    cannot_start(std::string("cannot create a work directory in /tmp: ") + std::strerror(errno));
  }
  const std::string work = work_template;
  // Decides what is removed at the end: a platform directory named by the user is kept, one made
  // here goes.
  const bool own_platform = options.platform.empty();
  // Made absolute because the guest gets paths below it in its environment and may change its
  // working directory.
  const std::string platform = own_platform ? work + "/platform" : fs::absolute(options.platform).string();
  std::error_code ec;
  fs::create_directories(platform + "/property", ec);
  fs::create_directories(platform + "/socket", ec);
  fs::create_directories(work + "/devices", ec);
  if (ec) {
    cannot_start("cannot create " + platform + ": " + ec.message());
  }
  // Without --events the record lies in the platform directory, and so goes away with it when that
  // directory is the sandbox's own.
  EventLog events(options.events.empty() ? platform + "/events" : options.events, options.event_times);
  if (!events.ok()) {
    cannot_start("cannot write the event record: " + std::string(std::strerror(errno)));
  }

  // Stands unless supervise() returns a status, so a failed start or a failed fork gives 125.
  int result = kExitCannotStart;
  {
    // Built before the devices and the relay, which both refer to it, and so destroyed after them.
    EmulatorHost host(options.host, events);
    PipeFs devices(host, work + "/devices");
    QemudRelay relay(host, platform + "/socket/qemud");
    std::string error = devices.start();
    // With --qemud=absent the relay never starts and makes no socket. Its stop() is still called
    // below and has to accept that.
    if (error.empty() && options.host.qemud != QemudAnswer::Absent) {
      error = relay.start();
    }
    if (!error.empty()) {
      (void)std::fprintf(stderr, "orvane-sandbox: cannot start: %s\n", error.c_str());
    } else {
      events.add("sandbox start pipe=" + options.pipe + " random=" + options.random);
      // Forked only after the devices and the relay have started, so the guest finds them
      // answering. fork() copies just the calling thread; any thread serving them stays in the
      // parent.
      const pid_t guest = fork();
      if (guest == 0) {
        // Does not return: it ends in exec or _exit, so the child never reaches the clean-up
        // below.
        start_guest(options, work, platform, events);
      }
      if (guest < 0) {
        (void)std::fprintf(stderr, "orvane-sandbox: cannot start: fork: %s\n", std::strerror(errno));
      } else {
        result = supervise(guest, options, host, events);
      }
    }
    // Reached on failed starts as well, so both calls must cope with something that is not
    // running.
    relay.stop();
    devices.stop();
  }
  events.add("sandbox end status=" + std::to_string(result));
  // Waits for devices.stop(), because the devices are served under this directory and removal
  // would otherwise walk into them.
  fs::remove_all(work + "/devices", ec);
  if (own_platform) {
    fs::remove_all(platform, ec);
  }
  (void)rmdir((work + "/host-dev").c_str());
  (void)rmdir(work.c_str());
  return result;
}
