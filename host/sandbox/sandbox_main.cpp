// orvane-sandbox: runs a guest command against the simulated emulator host,
// in private namespaces whose /dev holds the simulated devices.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "host/link/pipe_link.h"
#include "host/link/qemud_link.h"
#include "host/sandbox/guest_namespace.h"
#include "host/sandbox/link_dir.h"
#include "host/sandbox/log_copy.h"
#include "host/sandbox/platform_dir.h"
#include "host/sandbox/sandbox_options.h"
#include "host/sandbox/supervision.h"
#include "host/sandbox/sweep_control.h"
#include "host/simulator/emulator_host.h"
#include "host/simulator/event_log.h"
#include "host/simulator/pipe_fs.h"
#include "host/simulator/qemud_relay.h"

namespace fs = std::filesystem;
using namespace emuhost;
using namespace sandbox;

namespace {

int cannot_start(const std::string& why) {
  (void)std::fprintf(stderr, "orvane-sandbox: cannot start: %s\n", why.c_str());
  return kExitCannotStart;
}

// The run's own directory under $TMPDIR (or /tmp), removed with everything
// in it however the run ends.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

int run(const SandboxOptions& options, const std::string& work) {
  PlatformDir platform;
  if (std::string error =
          platform.prepare(options.platform.empty() ? work + "/platform" : fs::absolute(options.platform).string());
      !error.empty()) {
    return cannot_start(error);
  }
  std::string error;
  const int events_fd = platform.open_events(options.events, error);
  if (events_fd < 0) {
    return cannot_start(error);
  }
  EventLog events(events_fd, options.event_times);
  events.set_limit(options.record_limit);
  std::error_code ec;
  fs::create_directory(work + "/devices", ec);
  if (ec) {
    return cannot_start("cannot create " + work + "/devices: " + ec.message());
  }

  int result = kExitCannotStart;
  // Without --platform the platform goes with the work directory, and its
  // log, the only word left of what the guest did, is shown as it grows.
  std::optional<LogCopy> log_copy;
  if (options.platform.empty()) {
    log_copy.emplace(platform.path() + "/log");
  }
  {
    EmulatorHost host(options.host, events);
    PipeFs devices(host, work + "/devices");
    QemudRelay relay(host, platform.socket_path());
    PipeLink pipe_link(host, events);
    QemudLink qemud_link(platform.socket_path(), events);
    SweepControl control(host, events);
    const std::string& link = options.machine_link;
    LinkDir link_dir;
    if (!link.empty()) {
      error = link_dir.take(link);
    }
    if (error.empty()) {
      error = link.empty() ? devices.start() : pipe_link.start(link + "/pipe");
    }
    if (error.empty() && options.host.qemud != QemudAnswer::Absent) {
      error = relay.start();
    }
    if (error.empty() && !link.empty()) {
      error = qemud_link.start(link + "/qemud");
    }
    if (error.empty() && options.sweep_control) {
      error = control.start(link + "/control");
    }
    if (!error.empty()) {
      (void)cannot_start(error);
    } else {
      events.add(Event("sandbox-start")
                     .with("pipe", kPipeNames[static_cast<std::size_t>(options.pipe)])
                     .with("random", kRandomNames[static_cast<std::size_t>(options.random)]));
      if (log_copy) {
        log_copy->start();
      }
      const GuestProcesses guest = start_guest(options, work, platform.path(), events);
      // The guest command is the machine: its links take no other peer.
      pipe_link.expect_peer(guest.guest);
      qemud_link.expect_peer(guest.guest);
      if (guest.keeper < 0) {
        (void)cannot_start(std::string("fork: ") + std::strerror(errno));
      } else {
        result = supervise(guest, options, host, events);
      }
    }
    // The links first: they shut their streams before they wait for
    // anything, so a machine that stopped reading holds up nothing.
    control.stop();
    qemud_link.stop();
    pipe_link.stop();
    relay.stop();
    devices.stop();
  }
  if (log_copy) {
    log_copy->finish();
  }
  events.add_last(Event("sandbox-end").with("status", result));
  if (const int err = events.write_error(); err != 0) {
    (void)std::fprintf(stderr, "orvane-sandbox: the event record %s has gaps: %s\n",
                       (options.events.empty() ? platform.path() + "/events" : options.events).c_str(),
                       std::strerror(err));
    return kExitCannotStart;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  SandboxOptions options;
  if (!parse_options(argc, argv, options)) {
    (void)std::fputs("Try 'orvane-sandbox --help'.\n", stderr);
    return kExitUsage;
  }
  // Signals are taken synchronously by supervise(); they stay blocked in
  // every thread the sandbox starts, and the guest unblocks them.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    sigaddset(&blocked, sig);
  }
  (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);

  const char* tmp = std::getenv("TMPDIR");
  const std::string work_base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  if (std::string error = enter_private_namespace(work_base); !error.empty()) {
    return cannot_start(error);
  }
  std::string work_template = work_base + "/orvane-sandbox.XXXXXX";
  if (mkdtemp(work_template.data()) == nullptr) {
    return cannot_start("cannot create a work directory " + work_template + ": " + std::strerror(errno));
  }
  const WorkDir work{work_template};
  return run(options, work.path);
}
