#include "host/sandbox/guest_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/sandbox/supervision.h"

namespace sandbox {
namespace {

using emuhost::Event;
using emuhost::EventLog;
using emuhost::printable;

bool write_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

[[noreturn]] void guest_fail(const std::string& what) {
  (void)std::fprintf(stderr, "orvane-sandbox: guest set-up failed: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(kExitCannotStart);
}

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

// A fresh /dev: the host's harmless nodes, the simulated devices as the
// options place them, and the platform's sockets.
void lay_out_dev(const SandboxOptions& options, const std::string& work, const std::string& platform) {
  if (unshare(CLONE_NEWNS) != 0 || !make_mounts_private({}).empty()) {
    guest_fail("private mount namespace");
  }
  const std::string host_dev = work + "/host-dev";
  if (mkdir(host_dev.c_str(), 0755) != 0 || mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    guest_fail("keep the host's /dev");
  }
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
    guest_fail("mount a fresh /dev");
  }
  for (const char* node : {"null", "zero", "full", "urandom", "tty", "kvm"}) {
    // Only a machine that uses the processor's virtualisation gets it.
    const bool wanted = std::string_view(node) != "kvm" || options.kvm;
    if (wanted && access((host_dev + "/" + node).c_str(), F_OK) == 0) {
      bind_file(host_dev + "/" + node, std::string("/dev/") + node);
    }
  }
  const std::string devices = work + "/devices";
  if (options.pipe == PipeDevice::Qemu) {
    bind_file(devices + "/pipe", "/dev/qemu_pipe");
  } else if (options.pipe == PipeDevice::Brindle) {
    bind_file(devices + "/pipe", "/dev/brindle_pipe");
  }
  if (options.random == RandomDevice::StandIn) {
    bind_file(devices + "/random", "/dev/random");
  } else if (options.random == RandomDevice::Kernel) {
    bind_file(host_dev + "/random", "/dev/random");
  } else if (options.random == RandomDevice::Symlink) {
    bind_file(devices + "/random", "/dev/random-stand-in");
    if (symlink("random-stand-in", "/dev/random") != 0) {
      guest_fail("symlink /dev/random");
    }
  }
  if (mkdir("/dev/socket", 0755) != 0 ||
      mount((platform + "/socket").c_str(), "/dev/socket", nullptr, MS_BIND, nullptr) != 0) {
    guest_fail("bind /dev/socket");
  }
  (void)umount2(host_dev.c_str(), MNT_DETACH);
}

// Mount points of this namespace that lie under this process's root, as
// /proc/self/mountinfo gives them (octal escapes undone).
std::vector<std::string> visible_mounts() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at + 1);
    }
    if (at == std::string::npos) {
      continue;
    }
    const std::string raw = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    points.push_back(point);
  }
  return points;
}

bool on_mount(const std::string& path, const std::vector<std::string>& points) {
  return std::any_of(points.begin(), points.end(), [&](const std::string& point) {
    return path == point || path.rfind(point == "/" ? point : point + "/", 0) == 0;
  });
}

[[noreturn]] void exec_command(const SandboxOptions& options, const std::string& platform, const EventLog& events,
                               const std::string& exec_event) {
  // A group of its own, so that a stop signal reaches what it started too.
  (void)setpgid(0, 0);
  (void)setenv("ORVANE_LOG_FILE", (platform + "/log").c_str(), 1);
  (void)setenv("ORVANE_PROPERTY_DIR", (platform + "/property").c_str(), 1);
  (void)setenv("ORVANE_SOCKET_DIR", "/dev/socket", 1);
  std::vector<char*> argv(options.command.size() + 1, nullptr);
  std::transform(options.command.begin(), options.command.end(), argv.begin(),
                 [](const std::string& arg) { return const_cast<char*>(arg.c_str()); });
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  events.add_in_child(exec_event);
  execvp(argv[0], argv.data());
  (void)std::fprintf(stderr, "orvane-sandbox: cannot run %s: %s\n", argv[0], std::strerror(errno));
  _exit(127);
}

// Process 1 of the guest's PID namespace: it runs the command in a child
// and ends when that child does, and with it, as the kernel sees to, every
// other process of the namespace.
[[noreturn]] void run_init(const SandboxOptions& options, const std::string& platform, const EventLog& events,
                           const std::string& exec_event) {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  const pid_t guest = fork();
  if (guest < 0) {
    guest_fail("fork the guest");
  }
  if (guest == 0) {
    exec_command(options, platform, events, exec_event);
  }
  _exit(wait_passing_signals(guest, -guest));
}

// The first child of `parent`, as this process sees it, once it has one;
// -1 when it has none within five seconds.
pid_t first_child(pid_t parent) {
  if (parent <= 0) {
    return -1;
  }
  const std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in(path);
    long pid = 0;
    if (in >> pid) {
      return static_cast<pid_t>(pid);
    }
    usleep(1000);
  }
  return -1;
}

}  // namespace

std::string make_mounts_private(const std::vector<std::string>& mounted_on) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return {};
  }
  if (errno != EINVAL) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  // The root is no mount point: a chroot. Each mount in sight is made
  // private instead; the one the root lies on stays as the host has it, so
  // nothing may be mounted directly on it.
  const std::vector<std::string> points = visible_mounts();
  for (const auto& point : points) {
    (void)mount(nullptr, point.c_str(), nullptr, MS_PRIVATE, nullptr);
  }
  const auto unmounted = std::find_if(mounted_on.begin(), mounted_on.end(),
                                      [&](const std::string& path) { return !on_mount(path, points); });
  if (unmounted != mounted_on.end()) {
    return "/ is not a mount point here (a chroot?), and " + *unmounted +
           " is on no mount of its own, so what the sandbox mounts there could reach the host's mounts;"
           " mount a file system on it (a tmpfs on /tmp, /dev bound from the host), or set TMPDIR to a"
           " directory on one";
  }
  return {};
}

std::string enter_private_namespace(const std::string& work_base) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
  } else {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("not root, and this kernel does not give unprivileged user namespaces (") +
             std::strerror(errno) + "); run as root, or allow them (sysctl user.max_user_namespaces," +
             " kernel.unprivileged_userns_clone)";
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("cannot map this user into its namespace: ") + std::strerror(errno);
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("/dev/fuse is not open to this user (") + std::strerror(errno) +
             "); run as root, or make /dev/fuse accessible";
    }
  }
  return make_mounts_private({work_base, "/dev"});
}

GuestProcesses start_guest(const SandboxOptions& options, const std::string& work, const std::string& platform,
                           EventLog& events) {
  GuestProcesses processes;
  // Formatted here: the children must not take the record's lock, which
  // another thread of the sandbox may hold at the fork.
  const std::string exec_event = events.prepare(Event("guest-exec").with("command", printable(options.command[0])));
  processes.keeper = fork();
  if (processes.keeper < 0) {
    return processes;
  }
  if (processes.keeper > 0) {
    const pid_t init = first_child(processes.keeper);
    processes.init_pidfd = init > 0 ? static_cast<int>(syscall(SYS_pidfd_open, init, 0)) : -1;
    processes.guest = first_child(init);
    events.add(Event("guest-pid").with("pid", processes.guest));
    return processes;
  }
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  lay_out_dev(options, work, platform);
  if (unshare(CLONE_NEWPID) != 0) {
    guest_fail("PID namespace");
  }
  const pid_t init = fork();
  if (init < 0) {
    guest_fail("fork the namespace's process 1");
  }
  if (init == 0) {
    run_init(options, platform, events, exec_event);
  }
  _exit(wait_passing_signals(init, init));
}

}  // namespace sandbox
