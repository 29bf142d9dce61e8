// The tools around the deliverables, tried as a hostile or careless user
// would: the sandbox's options and platform directory, its ending, the
// simulated host under load and garbage, and the stand-in programs started
// without standard descriptors or fed bad input.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/integration/sandbox_harness.h"

using harness::Event;
using harness::SandboxRun;
using harness::TempDir;
using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

namespace {

namespace fs = std::filesystem;

bool is_empty_dir(const std::string& path) { return fs::is_empty(path); }

// Runs `args` to the end; its exit status, with standard error in `errors`.
int run_command(const std::vector<std::string>& args, std::string& errors, const std::string& input = "") {
  const TempDir dir;
  std::string command;
  for (const auto& arg : args) {
    command += "'" + arg + "' ";
  }
  const std::string in = dir.path + "/in";
  std::ofstream(in) << input;
  command += "<'" + in + "' >/dev/null 2>'" + dir.path + "/err'";
  // A fixed command line of the test's own, quoted above.
  const int status = std::system(command.c_str());  // NOLINT(cert-env33-c)
  errors.clear();
  for (const auto& line : harness::read_lines(dir.path + "/err")) {
    errors += line + "\n";
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- ending

TEST(SandboxTool, WhatTheGuestLeavesBehindEndsWithTheRun) {
  // The guest leaves a process in a session of its own, which notes its
  // process id as seen from here (its parent's in /proc/self/stat, the
  // host's view) and would live for 100 s. The guest exits, or is ended by
  // the timeout; either way the run ends without waiting for that process,
  // and the process is gone when it has.
  for (const char* guest_end : {"exit 0", "exec sleep 100"}) {
    const TempDir dir;
    const std::string noted = dir.path + "/pid";
    std::string script = "setsid sh -c 'cut -d\" \" -f4 /proc/self/stat > " + noted;
    script += "; exec sleep 100' & while [ ! -s " + noted;
    script += " ]; do sleep 0.05; done; ";
    script += guest_end;
    SandboxRun run({}, {"/bin/sh", "-c", script}, 2);
    EXPECT_EQ(run.wait_exit(60), std::string(guest_end) == "exit 0" ? 0 : 124) << guest_end;
    const auto lines = harness::read_lines(noted);
    ASSERT_THAT(lines, SizeIs(1)) << guest_end;
    const pid_t left = static_cast<pid_t>(std::stol(lines[0]));
    EXPECT_EQ(kill(left, 0), -1) << guest_end << ": process " << left << " outlived the run";
    EXPECT_EQ(errno, ESRCH) << guest_end;
  }
}

TEST(SandboxTool, SignalsEndTheRunAndLeaveNothingBehind) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const TempDir tmp;
    SandboxRun run({}, {"/bin/sh", "-c", "setsid sleep 100 & exec sleep 100"}, 60, {"TMPDIR=" + tmp.path});
    ASSERT_TRUE(run.wait_for("guest-exec", 1, 10)) << sig;
    run.signal(sig);
    EXPECT_EQ(run.wait_exit(30), 124) << sig;
    EXPECT_THAT(run.records("sandbox-stopped"), ElementsAre(Event({{"kind", "sandbox-stopped"}, {"signal", sig}})));
    EXPECT_TRUE(is_empty_dir(tmp.path)) << sig << ": the work directory is left behind";
  }
}

// ---------------------------------------------------------------- refusals

TEST(SandboxTool, RefusesWhatItCannotHonourWithClearErrors) {
  const TempDir dir;
  const std::string file = dir.path + "/a-file";
  std::ofstream(file) << "x";
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--timeout=inf"}, 2, "bad --timeout"},
      {{"--timeout=1e10"}, 2, "bad --timeout"},
      {{"--timeout=-1"}, 2, "bad --timeout"},
      {{"--platform=" + file}, 125, "cannot open the platform directory " + file + ": Not a directory"},
      {{"--platform=" + file + "/p"}, 125, "cannot create the platform directory " + file + "/p: Not a directory"},
      {{"--events=" + fifo}, 125, "cannot open the event record " + fifo + ": No such device or address"},
      {{"--events=/dev/full"}, 125, "the event record /dev/full is not a regular file"},
  };
  for (const auto& c : cases) {
    const TempDir tmp;
    SandboxRun run(c.options, {"/bin/true"}, 60, {"TMPDIR=" + tmp.path});
    EXPECT_EQ(run.wait_exit(10), c.status) << c.options[0];
    EXPECT_THAT(run.error_output(), HasSubstr(c.message)) << c.options[0];
    EXPECT_TRUE(is_empty_dir(tmp.path)) << c.options[0] << ": the work directory is left behind";
  }
}

TEST(SandboxTool, WithoutAPlatformDirectoryTheLogIsShownOnStandardError) {
  // The platform then lives in the work directory, removed at the end: the
  // log, which says why seedwell stopped, goes to standard error first.
  const TempDir tmp;
  std::string errors;
  const int status = run_command({"env", "TMPDIR=" + tmp.path, ORVANE_SANDBOX, "--timeout=60", "--refuse=QemuMiscPipe",
                                  "--", "/usr/bin/env", std::string("LD_PRELOAD=") + QUICK_SLEEP, SEEDWELL},
                                 errors);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(errors, ContainsRegex("orvane-sandbox: log: [^\n]* E seedwell: failed to open QemuMiscPipe\n"));
  EXPECT_THAT(errors, ContainsRegex("orvane-sandbox: log: [^\n]* E seedwell: cannot open QemuMiscPipe, exiting\n"));
  EXPECT_TRUE(is_empty_dir(tmp.path)) << "the work directory is left behind";
  // The guest wrote it: a log it made a link to a host file is not shown.
  const int linked = run_command({"env", "TMPDIR=" + tmp.path, ORVANE_SANDBOX, "--timeout=60", "--", "/bin/sh", "-c",
                                  "ln -sf /etc/passwd \"$ORVANE_LOG_FILE\""},
                                 errors);
  EXPECT_EQ(linked, 0);
  EXPECT_THAT(errors, Not(HasSubstr("orvane-sandbox: log:")));
}

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SandboxTool, WithoutAPlatformDirectoryTheLogIsShownAsItGrows) {
  // The guest writes a line and then waits for its end: the line is on the
  // sandbox's standard error while the run goes on, not only at its end.
  const TempDir tmp;
  const std::string err = tmp.path + "/err";
  const pid_t sandbox = fork();
  ASSERT_GE(sandbox, 0);
  if (sandbox == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) != 2 || setenv("TMPDIR", tmp.path.c_str(), 1) != 0) {
      _exit(127);
    }
    execl(ORVANE_SANDBOX, ORVANE_SANDBOX, "--timeout=600", "--", "/bin/sh", "-c",
          "printf 'written early\\n' >>\"$ORVANE_LOG_FILE\"; exec sleep 600", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Waited for as a fact; the limit is a backstop.
  bool shown = false;
  for (int i = 0; i < 1200 && !shown; ++i) {
    shown = whole_file(err).find("orvane-sandbox: log: written early\n") != std::string::npos;
    if (!shown) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int status = 0;
  const bool running = waitpid(sandbox, &status, WNOHANG) == 0;
  EXPECT_TRUE(shown) << whole_file(err);
  EXPECT_TRUE(running) << "the run ended before the line was shown";
  (void)kill(sandbox, SIGTERM);
  (void)waitpid(sandbox, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 124);
  // The work directory went with the run: only the test's own file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);
}

TEST(SandboxTool, TheLogShownIsBoundedPrefixesIncludedAndItsControlBytesEscaped) {
  const TempDir tmp;
  std::string errors;
  // A line with a terminal's control sequence, then 2 MiB of newlines: with
  // a prefix each, 22 times as much.
  const std::string guest =
      "printf \"a\\033[2Jb\\n\" >\"$ORVANE_LOG_FILE\"; head -c 2097152 /dev/zero | tr \"\\0\" \"\\n\" "
      ">>\"$ORVANE_LOG_FILE\"";
  const int status =
      run_command({"env", "TMPDIR=" + tmp.path, ORVANE_SANDBOX, "--timeout=60", "--", "/bin/sh", "-c", guest}, errors);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(errors, HasSubstr("orvane-sandbox: log: a\\x1b[2Jb\n"));
  EXPECT_THAT(errors, Not(HasSubstr("\033")));
  const std::string count_line = "orvane-sandbox: log: (";
  const std::size_t at = errors.rfind(count_line);
  ASSERT_NE(at, std::string::npos) << "no count of what was left out";
  EXPECT_LE(at, std::size_t{1} << 20U) << "more than 1 MiB shown before the count";
  // Every byte of the log is shown or counted: 2 MiB of newlines and the
  // first line's 7 bytes.
  const std::size_t shown_lines =
      static_cast<std::size_t>(std::count(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  const long long left_out = std::stoll(errors.substr(at + count_line.size()));
  EXPECT_EQ(static_cast<long long>(shown_lines - 1) + 7 + left_out, 2097152LL + 7);
  EXPECT_TRUE(is_empty_dir(tmp.path));
}

TEST(SandboxTool, TheLogIsOpenedOnlyOnceItIsKnownToBeARegularFile) {
  // The guest makes the log a character device: the sandbox looks at it
  // through an O_PATH descriptor, which opens nothing, and opens it never,
  // by its path or by another (strace -y names what each open opened). Each
  // process and thread is traced to a file of its own (-ff): in one file,
  // a call that another interrupts is split over two lines, its flags on
  // one and what it opened on the other.
  const TempDir tmp;
  const std::string trace = tmp.path + "/trace";
  const TempDir work;
  std::string errors;
  // LeakSanitizer cannot look at a process that is traced: under the
  // sanitizers the traced sandbox goes without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
  const int status = run_command({"strace", "-ff", "-qq", "-y", "-e", "trace=open,openat", "-o", trace, "env",
                                  no_leak_check, "TMPDIR=" + work.path, ORVANE_SANDBOX, "--timeout=60", "--", "/bin/sh",
                                  "-c", "rm -f \"$ORVANE_LOG_FILE\"; mknod \"$ORVANE_LOG_FILE\" c 1 3"},
                                 errors);
  EXPECT_EQ(status, 0) << errors;
  std::vector<std::string> looks;
  std::vector<std::string> opens;
  std::size_t traces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path)) {
    if (entry.path().filename().string().starts_with("trace.")) {
      ++traces;
    }
    for (const auto& line : harness::read_lines(entry.path().string())) {
      EXPECT_THAT(line, Not(HasSubstr("resumed>"))) << "a call split over two lines";
      if (line.find("/platform/log\"") != std::string::npos || line.find("/platform/log>") != std::string::npos) {
        (line.find("O_PATH") != std::string::npos ? looks : opens).push_back(line);
      }
    }
  }
  EXPECT_GT(traces, 1U) << "the sandbox's processes were not traced apart";
  EXPECT_THAT(looks, Not(IsEmpty())) << "the log was never looked at";
  EXPECT_THAT(opens, IsEmpty());
  EXPECT_THAT(errors, Not(HasSubstr("orvane-sandbox: log:")));
}

TEST(SandboxTool, ALogLineWithoutANewlineIsShownInPiecesOf4096Bytes) {
  const TempDir tmp;
  std::string errors;
  const int status = run_command({"env", "TMPDIR=" + tmp.path, ORVANE_SANDBOX, "--timeout=60", "--", "/bin/sh", "-c",
                                  "head -c 10000 /dev/zero | tr -c x x >\"$ORVANE_LOG_FILE\""},
                                 errors);
  EXPECT_EQ(status, 0);
  std::vector<std::size_t> pieces;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("orvane-sandbox: log: x", 0) == 0) {
      pieces.push_back(line.size() - std::strlen("orvane-sandbox: log: "));
    }
  }
  EXPECT_THAT(pieces, ElementsAre(4096, 4096, 1808)) << errors.substr(0, 300);
}

TEST(SandboxTool, ARunEndedByItsTimeoutSaysSo) {
  std::string errors;
  EXPECT_EQ(run_command({ORVANE_SANDBOX, "--timeout=1", "--", "/bin/sleep", "600"}, errors), 124);
  EXPECT_THAT(errors, HasSubstr("orvane-sandbox: the guest ran for the run's timeout of 1 s and is ended"));
}

TEST(SandboxTool, WaitsGiveUpAtOnceOnASandboxThatCouldNotStart) {
  // The fault sweep's cases wait for events; a sandbox that cannot start
  // must not cost them their wait. Given an hour, the wait still returns:
  // were it to wait out its time, the test's own time-out would end it.
  const TempDir dir;
  std::ofstream(dir.path + "/a-file") << "x";
  SandboxRun run({"--platform=" + dir.path + "/a-file"}, {"/bin/true"});
  EXPECT_FALSE(run.wait_for("rndaddentropy", 1, 3600));
  EXPECT_EQ(run.wait_exit(0), 125);
}

TEST(SandboxTool, ReadOnlyPlatformIsNamedWithItsCause) {
  const TempDir dir;
  std::string errors;
  // A read-only file system of the test's own, in a mount namespace that
  // ends with the command. Each mount in sight is made private there one by
  // one, as the sandbox does, since in a bare chroot (whose / is no mount
  // point) unshare cannot change the propagation of / itself.
  const int status = run_command(
      {"unshare", "-m", "--propagation", "unchanged", "sh", "-c",
       // Quoted by run_command: no quotes in here. mountinfo escapes spaces.
       "while read -r id parent devno root m rest; do mount --make-private $m 2>/dev/null; done </proc/self/mountinfo; "
       "mount -t tmpfs -o ro none " +
           dir.path + " && exec " ORVANE_SANDBOX " --platform=" + dir.path + "/p -- /bin/true"},
      errors);
  EXPECT_EQ(status, 125);
  EXPECT_THAT(errors, HasSubstr("cannot create the platform directory " + dir.path + "/p: Read-only file system"));
}

TEST(SandboxTool, PlatformFilesAreNeverFollowedThroughLinks) {
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases{
      {"events", "cannot open the event record DIR/events: it is a symbolic link"},
      {"log", "DIR/log is not a regular file"},
      {"socket/qemud", "DIR/socket/qemud exists and is not a socket"},
  };
  for (const auto& c : cases) {
    const TempDir platform;
    const TempDir elsewhere;
    const std::string target = elsewhere.path + "/target";
    std::ofstream(target) << "keep";
    fs::create_directories(platform.path + "/socket");
    fs::create_symlink(target, platform.path + "/" + c.name);
    SandboxRun run({"--platform=" + platform.path}, {"/bin/true"});
    EXPECT_EQ(run.wait_exit(10), 125) << c.name;
    std::string message = c.message;
    message.replace(message.find("DIR"), 3, platform.path);
    EXPECT_THAT(run.error_output(), HasSubstr(message)) << c.name;
    EXPECT_EQ(harness::read_lines(target), std::vector<std::string>{"keep"}) << c.name;
  }
}

TEST(SandboxTool, PlatformOfALiveRunIsRefusedAndAStaleSocketReplaced) {
  const TempDir platform;
  // Killed below without its clean-up, the live run leaves its work
  // directory too: in a directory of the test's own.
  const TempDir work;
  SandboxRun live({"--platform=" + platform.path}, {"/bin/sleep", "100"}, 60, {"TMPDIR=" + work.path});
  // The run records in the platform it was given, not in the harness's.
  for (int i = 0; i < 500 && !fs::exists(platform.path + "/socket/qemud"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(platform.path + "/socket/qemud"));
  SandboxRun second({"--platform=" + platform.path}, {"/bin/true"});
  EXPECT_EQ(second.wait_exit(10), 125);
  EXPECT_THAT(second.error_output(), HasSubstr("the platform directory " + platform.path + " is in use by a live run"));
  // Killed without its clean-up, the live run leaves its socket.
  (void)kill(live.sandbox_pid(), SIGKILL);
  (void)live.wait_exit(10);
  struct stat st {};
  ASSERT_EQ(lstat((platform.path + "/socket/qemud").c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  SandboxRun next({"--platform=" + platform.path}, {"/bin/true"});
  EXPECT_EQ(next.wait_exit(10), 0) << next.error_output();
}

// ---------------------------------------------------------------- host

TEST(SandboxTool, ChannelsBlockedInReadsHoldUpNoOne) {
  // Forty readers wait on unbound channels; then the guest times one write
  // to /dev/random and exits, leaving them behind.
  const std::string script =
      "for i in $(seq 40); do cat /dev/qemu_pipe >/dev/null & done; sleep 1; "
      "start=$(date +%s%N); echo x >/dev/random; end=$(date +%s%N); "
      "echo $(( (end - start) / 1000000 ))";
  // The readers wait until the run ends: a write queued behind them would
  // never finish, and the guest would meet its time-out instead of exiting.
  SandboxRun run({}, {"/bin/sh", "-c", script}, 120);
  EXPECT_EQ(run.wait_exit(130), 0) << "the guest could not exit past its blocked readers";
  const auto out = harness::read_lines(run.platform() + "/stdout");
  ASSERT_THAT(out, SizeIs(1));
  std::printf("one write to /dev/random beside 40 blocked readers: %s ms\n", out[0].c_str());
  EXPECT_THAT(run.records("open"), SizeIs(40));
}

TEST(SandboxTool, EventsOfAGuestWritingGarbageAreCapped) {
  // 4 MB of garbage on a hw-control channel, in writes of 1 MB.
  const std::string script =
      "import os\n"
      "fd = os.open('/dev/qemu_pipe', os.O_RDWR)\n"
      "os.write(fd, b'pipe:qemud:hw-control\\0')\n"
      "for _ in range(4):\n"
      "    data = b'0fff' + os.urandom(1 << 20)\n"
      "    while data:\n"
      "        data = data[os.write(fd, data):]\n";
  SandboxRun run({}, {"/usr/bin/python3", "-c", script}, 60);
  EXPECT_EQ(run.wait_exit(30), 0);
  const auto size = fs::file_size(run.platform() + "/events");
  EXPECT_LT(size, 1U << 20) << "bytes of record for 4 MB written";
  const auto writes = run.records("write", {{"channel", 1}, {"call", 2}});
  ASSERT_THAT(writes, SizeIs(1));
  EXPECT_GT(writes[0].value("truncated", 0), 0) << "the event does not say it was cut";
  EXPECT_LE(writes[0]["hex"].get<std::string>().size(), 8192U);
}

// ---------------------------------------------------------------- stand-ins

TEST(SandboxTool, WithoutStandardErrorNothingIsWrittenIntoTheChannel) {
  // The power service's own diagnostic (for "bogus", read after the module
  // opened its channel) and seedwell's log records, with no log file, would
  // go to descriptor 2, which the channel took.
  SandboxRun power({}, {"/bin/sh", "-c", "printf 'bogus\\nwake\\nstandby\\n' | (exec 2>&- \"$0\")", POWER_SERVICE}, 20,
                   {"ORVANE_MODULE_DIR=" MODULE_DIR});
  EXPECT_EQ(power.wait_exit(15), 2) << "the bad state is still an error";
  EXPECT_THAT(power.records("malformed"), IsEmpty());
  EXPECT_THAT(power.commands(), ElementsAre("power:screen_state:wake", "power:screen_state:standby"));

  SandboxRun seedwell(
      {}, {"/bin/sh", "-c", "exec 2>&- env -u ORVANE_LOG_FILE LD_PRELOAD=\"$1\" \"$0\"", SEEDWELL, QUICK_SLEEP});
  ASSERT_TRUE(seedwell.wait_for("rndaddentropy", 3, 10));
  seedwell.stop();
  EXPECT_THAT(seedwell.records("malformed"), IsEmpty());
  EXPECT_THAT(seedwell.credits(), Each(4096));
  for (const auto& request : seedwell.records("request")) {
    EXPECT_EQ(request["text"], "get_random=512\\x00");
  }
}

TEST(SandboxTool, FifosInThePlatformNeverHoldAProgram) {
  // A FIFO as the boot property: the daemon's schedule goes on, the
  // property counting as unset.
  SandboxRun property({}, {"/usr/bin/env", "LD_PRELOAD=" QUICK_SLEEP, SEEDWELL}, 20, {},
                      [](const std::string& platform) {
                        fs::create_directories(platform + "/property");
                        (void)mkfifo((platform + "/property/sys.boot_completed").c_str(), 0600);
                      });
  EXPECT_TRUE(property.wait_for("rndaddentropy", 5, 10)) << "the property read waited on the FIFO";
  // A FIFO as the log file: the record goes to standard error instead.
  const TempDir dir;
  const std::string fifo = dir.path + "/log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  SandboxRun log({"--pipe=none"}, {"/usr/bin/env", "ORVANE_LOG_FILE=" + fifo, SEEDWELL}, 20);
  EXPECT_EQ(log.wait_exit(10), 1);
  EXPECT_THAT(log.error_output(), HasSubstr("E seedwell: cannot open QemuMiscPipe, exiting"));
}

TEST(SandboxTool, GetpropSaysWhenAPropertyIsNoRegularFile) {
  const TempDir store;
  const TempDir elsewhere;
  std::ofstream(elsewhere.path + "/value") << "1";
  fs::create_symlink(elsewhere.path + "/value", store.path + "/sys.boot_completed");
  std::string errors;
  EXPECT_EQ(run_command({"env", "ORVANE_PROPERTY_DIR=" + store.path, GETPROP, "sys.boot_completed", "none"}, errors),
            0);
  EXPECT_THAT(errors, HasSubstr("sys.boot_completed is not a regular file; the property counts as unset"));
}

TEST(SandboxTool, PowerServiceActsOnWholeValidLinesOnly) {
  using namespace std::string_literals;
  const std::string input = std::string(200, 'w') + "\n99999999999\n-99999999999\nwake\0junk\n7\nstandby\n"s;
  const TempDir dir;
  std::ofstream(dir.path + "/input", std::ios::binary) << std::string(input.data(), input.size());
  SandboxRun run({"--pipe=none", "--qemud=absent"},
                 {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", POWER_SERVICE, dir.path + "/input"}, 20,
                 {"ORVANE_MODULE_DIR=" MODULE_DIR});
  EXPECT_EQ(run.wait_exit(15), 2);
  std::vector<std::string> acted;
  for (const auto& line : harness::read_lines(run.platform() + "/stdout")) {
    if (line.rfind("set_interactive", 0) == 0) {
      acted.push_back(line);
    }
  }
  EXPECT_THAT(acted, ElementsAre("set_interactive(7)", "set_interactive(0)"));
  const std::string errors = run.error_output();
  EXPECT_THAT(errors, HasSubstr("line longer than 127 bytes or holding a zero byte"));
  EXPECT_THAT(errors, HasSubstr("unknown state '99999999999'"));
  EXPECT_THAT(errors, HasSubstr("unknown state '-99999999999'"));
}

TEST(SandboxTool, PowerServiceRefusesACommandLineWithABadStateBeforeItLoadsTheModule) {
  SandboxRun run({}, {POWER_SERVICE, "wake", "bogus", "standby"}, 20, {"ORVANE_MODULE_DIR=" MODULE_DIR});
  EXPECT_EQ(run.wait_exit(15), 2);
  EXPECT_THAT(run.error_output(), HasSubstr("unknown state 'bogus'"));
  EXPECT_THAT(harness::read_lines(run.platform() + "/stdout"), IsEmpty()) << "the module was loaded";
  EXPECT_THAT(run.records("open"), IsEmpty()) << "init ran";
  EXPECT_THAT(run.records("qemud-connect"), IsEmpty()) << "init ran";
}

TEST(SandboxTool, LoaderRefusesADescriptorTooSmallToRead) {
  std::string errors;
  const int status = run_command({"env", "ORVANE_MODULE_DIR=" SHORT_MODULE_DIR, POWER_SERVICE, "wake"}, errors);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(errors, HasSubstr("HMI is 36 bytes, too small for a descriptor of 156"));
}

}  // namespace

namespace {

int connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    (void)close(fd);
    return -1;
  }
  return fd;
}

TEST(SandboxTool, RelayThatCannotAcceptRecordsItOnceBacksOffAndGoesOn) {
  // The sandbox's descriptor limit is lowered to what it has open, so the
  // relay's accepts fail (EMFILE) while clients wait in its backlog; once
  // the limit is back, the waiting clients are served.
  SandboxRun run({}, {"/bin/sleep", "100"}, 110);
  ASSERT_TRUE(run.wait_for("guest-exec", 1, 60)) << run.error_output();
  const pid_t sandbox = run.sandbox_pid();
  rlimit normal{};
  ASSERT_EQ(prlimit(sandbox, RLIMIT_NOFILE, nullptr, &normal), 0);
  // The limit is on descriptor numbers: the lowest free one is what the
  // next accept would take.
  int lowest_free = 0;
  while (fs::exists("/proc/" + std::to_string(sandbox) + "/fd/" + std::to_string(lowest_free))) {
    ++lowest_free;
  }
  const rlimit lowered{static_cast<rlim_t>(lowest_free), normal.rlim_max};
  ASSERT_EQ(prlimit(sandbox, RLIMIT_NOFILE, &lowered, nullptr), 0);
  const int client = connect_to(run.platform() + "/socket/qemud");
  ASSERT_GE(client, 0);
  const bool recorded = run.wait_for("accept-failed", 1, 60);
  ASSERT_EQ(prlimit(sandbox, RLIMIT_NOFILE, &normal, nullptr), 0);
  ASSERT_TRUE(recorded) << "no accept-failed event";
  EXPECT_THAT(
      run.records("accept-failed"),
      ElementsAre(Event({{"kind", "accept-failed"}, {"link", "qemud-relay"}, {"error", "Too many open files"}})));
  ASSERT_EQ(send(client, "hw-control", 10, MSG_NOSIGNAL), 10);
  char answer[2] = {};
  ASSERT_EQ(recv(client, answer, 2, MSG_WAITALL), 2) << "the waiting client was never served";
  EXPECT_EQ(std::string(answer, 2), "OK");
  (void)close(client);
  EXPECT_EQ(run.stop(), 124);
}

}  // namespace
