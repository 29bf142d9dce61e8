#include "tests/integration/sandbox_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/simulator/qemud_relay.h"
#include "tools/open_descriptors.h"

namespace harness {
namespace {

// Returns the child's pid, which the caller has to reap, or -1 when it could not be started. The
// first argument must be a path, since posix_spawn does not search PATH. An empty `output` or
// `errors` leaves that descriptor inherited.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const std::string& output = "", const std::string& errors = "") {
  std::vector<char*> argv;
  for (const auto& arg : args) {
    // The pointers borrow the strings' own storage, so `args` must stay alive and unchanged until
    // posix_spawn has returned. The cast is there because the call takes char* and does not write
    // through it.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // The extra settings come first, so they win over inherited ones.
  std::vector<char*> envp;
  for (const auto& e : extra_env) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  for (char** e = environ; *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  (void)posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    (void)posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!errors.empty()) {
    (void)posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  (void)posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The cast matters for bytes of 0x80 and up: a signed char would be negative and index before
    // the table. Byte 0xbd gives 11 and 13, so "bd".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

bool includes(const Event& event, const Event& fields) {
  // Empty `fields` match any event, which is what the default arguments of records() and
  // wait_for() rely on. The key is checked first because operator[] on a const object must not be
  // given an absent key.
  return std::all_of(fields.items().begin(), fields.items().end(), [&](const auto& field) {
    return event.contains(field.key()) && event[field.key()] == field.value();
  });
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

int open_descriptors(pid_t pid) { return tools::open_descriptors(pid); }

std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str()); dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') {
        continue;
      }
      std::array<char, 256> target{};
      const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target.data(), target.size() - 1);
      targets.push_back(std::string(entry->d_name) + " " +
                        (n > 0 ? std::string(target.data(), static_cast<size_t>(n)) : "?"));
    }
    (void)closedir(dir);
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

namespace {

// Whether a task's stat is of the qemud relay's thread, not on its way out
// of the kernel (PF_EXITING set).
bool is_live_relay_thread(const std::string& stat_path) {
  const std::vector<std::string> lines = read_lines(stat_path);
  const std::string stat = lines.empty() ? "" : lines[0];
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  // After the name: state, ppid, pgrp, session, tty, tpgid, then flags.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  unsigned long flags = 0;
  for (int i = 0; i < 7 && rest >> field; ++i) {
    flags = i == 6 ? std::stoul(field) : flags;
  }
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return stat.substr(open + 1, close - open - 1) == emuhost::QemudRelay::kThreadName && (flags & kExiting) == 0;
}

}  // namespace

HostUse host_use(pid_t pid) {
  HostUse use;
  for (const auto& line : read_lines("/proc/" + std::to_string(pid) + "/status")) {
    // The prefix is 8 characters long, and stol skips the blanks after it; for VmRSS it also stops
    // before the unit. A line that is absent leaves its field at -1.
    if (line.rfind("Threads:", 0) == 0) {
      use.threads = std::stol(line.substr(8));
    } else if (line.rfind("VmRSS:", 0) == 0) {
      use.rss_kb = std::stol(line.substr(6));
    }
  }
  use.descriptors = open_descriptors(pid);
  // The list is read while threads come and go: a thread that ends while
  // it is read and one that starts after it would both be counted, more
  // than were ever alive at once. So each thread found is looked at again
  // once the list is read, and counted only if it is still there: every
  // interval from a first look to a second holds the moment between the
  // two passes, so all those counted were alive together then.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // When the task directory cannot be opened, relay_threads stays -1, which a caller can tell from
  // a count of 0.
  if (DIR* dir = opendir(tasks.c_str()); dir != nullptr) {
    std::vector<std::string> found;
    while (const dirent* task = readdir(dir)) {
      if (is_live_relay_thread(tasks + "/" + task->d_name + "/stat")) {
        found.push_back(tasks + "/" + task->d_name + "/stat");
      }
    }
    (void)closedir(dir);
    use.relay_threads = std::count_if(found.begin(), found.end(), is_live_relay_thread);
  }
  return use;
}

SandboxRun::SandboxRun(std::vector<std::string> options, std::vector<std::string> command, double timeout_s,
                       const std::vector<std::string>& environment,
                       const std::function<void(const std::string&)>& prepare) {
  char dir[] = "/tmp/orvane-test.XXXXXX";
  platform_ = mkdtemp(dir) != nullptr ? dir : "/tmp";
  if (prepare) {
    prepare(platform_);
  }
  // The "--" added after the test's options separates them from the guest command, whose own
  // arguments may also begin with dashes.
  std::vector<std::string> args{ORVANE_SANDBOX, "--platform=" + platform_, "--timeout=" + std::to_string(timeout_s)};
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--");
  args.insert(args.end(), command.begin(), command.end());
  // The guest's standard output is kept with the run's other records.
  sandbox_ = spawn(args, environment, platform_ + "/stdout", platform_ + "/stderr");
}

SandboxRun::~SandboxRun() {
  (void)stop();
  // The child is stopped first because it may still be writing into the directory. The error_code
  // overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(platform_, ec);
}

// Polls every 20 ms rather than blocking, so that the deadline can be kept. Once the child is
// reaped, later calls return the stored status at once. A child that never started also gives -1.
int SandboxRun::wait_exit(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (sandbox_ > 0) {
    int status = 0;
    if (waitpid(sandbox_, &status, WNOHANG) == sandbox_) {
      // Clearing the pid keeps signal() and stop() from reaching an unrelated process that has
      // been given the same number.
      sandbox_ = -1;
      // Death by a signal is reported as shells do it: SIGKILL, 9, becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void SandboxRun::signal(int sig) const {
  if (sandbox_ > 0) {
    (void)kill(sandbox_, sig);
  }
}

std::string SandboxRun::error_output() const {
  std::string text;
  for (const auto& line : read_lines(platform_ + "/stderr")) {
    text += line + "\n";
  }
  return text;
}

int SandboxRun::stop() {
  if (sandbox_ > 0) {
    (void)kill(sandbox_, SIGTERM);
    // SIGTERM gives the sandbox up to 10 s to end its guest and clean up; SIGKILL follows if it
    // has not ended by then.
    if (wait_exit(10) < 0) {
      (void)kill(sandbox_, SIGKILL);
      (void)wait_exit(10);
    }
  }
  return status_;
}

bool SandboxRun::wait_for(const std::string& kind, std::size_t count, double seconds, const Event& fields) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (records(kind, fields).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // A sandbox that has ended records nothing more.
    if (sandbox_ < 0 || wait_exit(0) >= 0) {
      // Counted again because the last events may have been written between the loop's count and
      // the exit.
      return records(kind, fields).size() >= count;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<Event> SandboxRun::records(const std::string& kind, const Event& fields) const {
  std::vector<Event> matching;
  for (const auto& line : read_lines(platform_ + "/events")) {
    // The last line may still be being written.
    Event event = Event::parse(line, nullptr, false);
    // Parsing without exceptions marks a half-written line as discarded. It is skipped here, and a
    // later call picks it up once it is whole.
    if (event.is_discarded() || (!kind.empty() && event.value("kind", "") != kind)) {
      continue;
    }
    if (includes(event, fields)) {
      matching.push_back(std::move(event));
    }
  }
  return matching;
}

std::vector<int> SandboxRun::credits() const {
  std::vector<int> counts;
  for (const auto& event : records("rndaddentropy")) {
    counts.push_back(event["entropy_count"].get<int>());
  }
  return counts;
}

std::vector<std::string> SandboxRun::commands() const {
  std::vector<std::string> texts;
  for (const auto& event : records("command")) {
    texts.push_back(event["text"].get<std::string>());
  }
  return texts;
}

std::string SandboxRun::heard(unsigned channel) const {
  std::string bytes;
  for (const auto& event : records("write", {{"channel", channel}})) {
    // Each byte adds two hex digits, so the result is twice as long as what was heard; a record
    // without "hex" adds nothing.
    bytes += event.value("hex", "");
  }
  return bytes;
}

std::vector<std::string> SandboxRun::log() const {
  // "2026-01-01 00:00:00.000Z   123 I tag: message"
  std::vector<std::string> records;
  for (const auto& line : read_lines(platform_ + "/log")) {
    const auto pid_start = line.find_first_not_of(' ', line.find(' ', line.find(' ') + 1));
    const auto priority = line.find(' ', pid_start);
    // A line too short to have these columns is kept whole, so it still shows up in a test's
    // comparison.
    records.push_back(priority == std::string::npos ? line : line.substr(priority + 1));
  }
  return records;
}

pid_t SandboxRun::guest_pid() {
  (void)wait_for("guest-pid", 1, 10);
  const auto recorded = records("guest-pid");
  return recorded.empty() ? -1 : recorded.front()["pid"].get<pid_t>();
}

TempDir::TempDir() {
  char dir[] = "/tmp/orvane-test.XXXXXX";
  path = mkdtemp(dir) != nullptr ? dir : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The path is empty when mkdtemp failed, and then there is nothing to remove.
  if (!path.empty()) {
    std::filesystem::remove_all(path, ec);
  }
}

std::vector<std::string> traced(const std::string& output, const std::string& program,
                                const std::vector<std::string>& environment) {
  // Both trace readers depend on these options: -xx prints strings wholly as \x escapes, and -s
  // 1024 keeps buffers of up to 1024 bytes from being cut short.
  std::vector<std::string> command{"/usr/bin/strace", "-o",  output, "-qq", "-e", "trace=openat,ioctl", "-e",
                                   "signal=none",     "-xx", "-s",   "1024"};
  for (const auto& setting : environment) {
    // With -E the setting goes to the traced program's environment and not to strace's own.
    command.insert(command.end(), {"-E", setting});
  }
  command.push_back(program);
  return command;
}

std::vector<KernelRecord> traced_records(const std::string& trace) {
  // ioctl(4, RNDADDENTROPY, {entropy_count=4096, buf_size=512, buf="\xbd\xed..."}) = 0
  std::vector<KernelRecord> records;
  for (const auto& line : read_lines(trace)) {
    if (line.find(", RNDADDENTROPY, {") == std::string::npos) {
      continue;
    }
    KernelRecord record;
    record.entropy_count = std::stoi(line.substr(line.find("entropy_count=") + 14));
    record.buf_size = std::stoi(line.substr(line.find("buf_size=") + 9));
    const auto start = line.find("buf=\"") + 5;
    // Each byte takes four characters, so the loop steps by 4, copies the two digits after "\x"
    // and ends at the closing quote: \xbd\xed gives "bded".
    for (auto at = start; line.compare(at, 2, "\\x") == 0; at += 4) {
      record.data_hex += line.substr(at + 2, 2);
    }
    records.push_back(record);
  }
  return records;
}

std::vector<std::string> traced_opens(const std::string& trace, const std::string& path) {
  // openat(AT_FDCWD, "/dev/qemu_pipe", O_RDWR) = 3, with the path in \x form.
  std::string quoted = "\"";
  for (const char c : path) {
    // The path is put into the same escaped form as the trace, "/" becoming \x2f, so that the two
    // can be compared as text.
    quoted += "\\x" + hex(std::string(1, c));
  }
  quoted += "\", ";
  std::vector<std::string> opens;
  for (const auto& line : read_lines(trace)) {
    if (starts_with(line, "openat(AT_FDCWD, " + quoted)) {
      // 17 is the length of "openat(AT_FDCWD, ", so what is left starts at the flags.
      const std::string rest = line.substr(17 + quoted.size());
      // Dropping the closing parenthesis turns "O_RDWR) = 3" into "O_RDWR = 3".
      opens.push_back(rest.substr(0, rest.find(')')) + rest.substr(rest.find(')') + 1));
    }
  }
  return opens;
}

void SandboxRun::setprop(const std::string& name, const std::string& value) const {
  // The helper is pointed at the property directory of this run, and is waited for so that it has
  // ended before the test goes on.
  const pid_t pid = spawn({ORVANE_SETPROP, name, value}, {"ORVANE_PROPERTY_DIR=" + platform_ + "/property"});
  int status = 0;
  (void)waitpid(pid, &status, 0);
}

}  // namespace harness
