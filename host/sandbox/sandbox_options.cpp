/*
 * Turns the command line into a SandboxOptions, and single host-fault settings into a HostConfig.
 * parse_options() walks argv with getopt_long() and hands each fault option to
 * parse_host_option(), which SweepControl calls too for the options of a case, so both ways in
 * accept the same names and values. Rules that span several options are checked after the loop,
 * since the options may come in any order. parse_host_option() returns its error as text and
 * leaves the reporting to its caller, while parse_options() prints to standard error and returns
 * false.
 */
#include "host/sandbox/sandbox_options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "host/simulator/fault_grammar.h"

namespace sandbox {
namespace {

using namespace emuhost;

// The defaults in this text are written out by hand and must follow the initialisers of
// SandboxOptions: 268435456, for one, is kDefaultRecordLimit, 256 << 20.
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
      "  --machine-link=DIR            the guest command starts a machine: serve its pipe\n"
      "                                device and qemud socket over the stream sockets\n"
      "                                DIR/pipe and DIR/qemud (the back ends of its\n"
      "                                virtio-serial ports) instead; implies --pipe=none\n"
      "                                --random=kernel, as the machine has its own\n"
      "  --kvm                         with --machine-link: the machine uses KVM, so the\n"
      "                                guest command's /dev has /dev/kvm (it has not otherwise)\n"
      "  --sweep-control               with --machine-link: take each case's host faults, which\n"
      "                                replace the run's, over DIR/control (docs/machine.md),\n"
      "                                from any process of this user but the machine\n"
      "Platform and records:\n"
      "  --platform=DIR                stand-in platform files: DIR/log (the platform log),\n"
      "                                DIR/property/ (properties), DIR/socket/ (local\n"
      "                                sockets, seen by the guest as /dev/socket); default a\n"
      "                                temporary directory, removed at the end, whose log is\n"
      "                                copied to standard error first\n"
      "  --events=FILE                 what crossed between guest and host, one event a line\n"
      "                                (default DIR/events)\n"
      "  --event-times                 end each event with \"t\", its seconds on the monotonic clock\n"
      "  --record-limit=BYTES          the most the event record takes in a run (default\n"
      "                                268435456); past it, one record-cut event, and the\n"
      "                                sandbox-end event counts what was left out\n"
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
      "  --pipe-link-end=N             with --machine-link: the host ends the pipe link at\n"
      "                                the machine's Nth open, which it leaves unanswered\n"
      "\n"
      "Every process the guest starts ends with the run: the guest runs in a PID\n"
      "namespace of its own. SIGTERM, SIGINT and SIGHUP to the sandbox end the run.\n"
      "\n"
      "Exit status: the guest's; 128+N when signal N ended it; 124 when the timeout or a\n"
      "signal to the sandbox ended it; 125 when the sandbox could not start, or could\n"
      "not write its event record whole; 2 for a bad command line.\n",
      out);
}

// A count: decimal, below a million.
bool parse_count(const char* text, unsigned& out) {
  // strtoul() leaves `end` at the first character it could not use, so "12x" stops at the x and
  // fails the test for the terminating null below.
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Stored before the checks, so `out` is overwritten even when the result is false; a caller must
  // not use it then.
  out = static_cast<unsigned>(value);
  // The bound also stands in for an errno check: an overflow gives ULONG_MAX, and "-1" wraps round
  // to the same value, both far above a million. An empty text needs its own test, as strtoul()
  // reads it as 0 with nothing left over.
  return *text != '\0' && *end == '\0' && value < 1000000;
}

}  // namespace

// On an error `config` may already hold part of the refused value, so callers give it up:
// parse_options() fails as a whole, and SweepControl::command() fills a local one that it then
// drops.
std::string parse_host_option(std::string_view name, const std::string& value, HostConfig& config) {
  const auto bad = [&](const char* what) { return "bad " + std::string(what) + ": '" + value + "'"; };
  if (name == "fault") {
    const auto rule = parse_rule(value);
    if (!rule) return bad("--fault rule");
    // Rules add up in the order given, whereas a repeated errno or count option replaces the value
    // before it.
    config.rules.push_back(*rule);
  } else if (name == "refuse") {
    // The service name is taken as it stands, without a check against the services the usage text
    // lists, so a misspelt one raises no error.
    config.refused.insert(value);
  } else if (name == "misc-reply") {
    // The parser writes into `config` itself, since one value carries both the request it is for
    // and the mode of the answer.
    if (!parse_misc_reply(value, config)) return bad("--misc-reply");
  } else if (name == "pipe-open-error" || name == "rndaddentropy-error") {
    // Both errno options share one parse and one error text; the name is looked at again only to
    // pick the field that receives the result.
    const auto err = parse_errno(value);
    if (!err) return bad("errno");
    (name == "pipe-open-error" ? config.pipe_open_error : config.rndaddentropy_error) = *err;
  } else if (name == "pipe-open-eintr") {
    if (!parse_count(value.c_str(), config.pipe_open_eintr)) return bad("--pipe-open-eintr");
  } else if (name == "random-open-eintr") {
    if (!parse_count(value.c_str(), config.random_open_eintr)) return bad("--random-open-eintr");
  } else if (name == "qemud") {
    const auto answer = parse_qemud_answer(value);
    if (!answer) return bad("--qemud");
    config.qemud = *answer;
  } else if (name == "qemud-take") {
    // Counted into a local first, so that a bad value leaves config.qemud_take as it was.
    unsigned take = 0;
    if (!parse_count(value.c_str(), take)) return bad("--qemud-take");
    config.qemud_take = take;
  } else if (name == "pipe-link-end") {
    // Opens are numbered from 1, so 0 would name none and is refused, though parse_count() accepts
    // it.
    if (!parse_count(value.c_str(), config.pipe_link_end) || config.pipe_link_end == 0) {
      return bad("--pipe-link-end (an open, from 1)");
    }
  } else {
    // From the command line this is not reached, because getopt_long() knows only the names in
    // kOptions and each kHostFault row there has a branch above. A control line can get here:
    // "--timeout=5" in a case is answered with "--timeout is no host fault", which keeps the run's
    // own options out of a case's reach.
    return "--" + std::string(name) + " is no host fault";
  }
  // The empty text means success; both callers test it with empty().
  return {};
}

bool parse_options(int argc, char** argv, SandboxOptions& options) {
  enum {
    // The codes start above the range of a char, so that none can equal 'h' or the '?' that
    // getopt_long() returns for an error.
    kPipe = 256,
    kRandom,
    kPlatform,
    kEvents,
    kTimeout,
    kHostFault,  // every option parse_host_option() takes
    kStopSignal,
    kEventTimes,
    kMachineLink,
    kSweepControl,
    kRecordLimit,
    kKvm,
    kHelp,
  };
  // A new host fault needs a row here with kHostFault and a branch of the same name in
  // parse_host_option(); the row of zeros must stay last, as getopt_long() stops there.
  static const option kOptions[] = {
      {"pipe", required_argument, nullptr, kPipe},
      {"random", required_argument, nullptr, kRandom},
      {"platform", required_argument, nullptr, kPlatform},
      {"events", required_argument, nullptr, kEvents},
      {"timeout", required_argument, nullptr, kTimeout},
      {"fault", required_argument, nullptr, kHostFault},
      {"refuse", required_argument, nullptr, kHostFault},
      {"misc-reply", required_argument, nullptr, kHostFault},
      {"pipe-open-error", required_argument, nullptr, kHostFault},
      {"pipe-open-eintr", required_argument, nullptr, kHostFault},
      {"random-open-eintr", required_argument, nullptr, kHostFault},
      {"rndaddentropy-error", required_argument, nullptr, kHostFault},
      {"qemud", required_argument, nullptr, kHostFault},
      {"qemud-take", required_argument, nullptr, kHostFault},
      {"pipe-link-end", required_argument, nullptr, kHostFault},
      {"stop-signal", required_argument, nullptr, kStopSignal},
      {"event-times", no_argument, nullptr, kEventTimes},
      {"machine-link", required_argument, nullptr, kMachineLink},
      {"sweep-control", no_argument, nullptr, kSweepControl},
      {"record-limit", required_argument, nullptr, kRecordLimit},
      {"kvm", no_argument, nullptr, kKvm},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  // Returns false so that a case can report and leave in one statement. It is given optarg only
  // for options with a required argument, where that is not null.
  const auto bad = [](const char* what, const char* value) {
    (void)std::fprintf(stderr, "orvane-sandbox: bad %s: '%s'\n", what, value);
    return false;
  };
  int opt = 0;
  int index = 0;
  // The leading "+" stops the scan at the first word that is no option, so in "--event-times ls
  // -l" the -l stays with the guest command instead of being read as an option of the sandbox.
  while ((opt = getopt_long(argc, argv, "+h", kOptions, &index)) != -1) {
    // optarg is null for flags such as --kvm, and a std::string must not be built from null.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (opt) {
      case kPipe: {
        const auto found = std::find(kPipeNames.begin(), kPipeNames.end(), value);
        if (found == kPipeNames.end()) return bad("--pipe", optarg);
        // The position in the name table is the enumerator's value: "brindle" is found at 1, which
        // is PipeDevice::Brindle. Table and enum must therefore keep the same order.
        options.pipe = static_cast<PipeDevice>(found - kPipeNames.begin());
        break;
      }
      case kRandom: {
        const auto found = std::find(kRandomNames.begin(), kRandomNames.end(), value);
        if (found == kRandomNames.end()) return bad("--random", optarg);
        // The same pairing by position holds for kRandomNames and RandomDevice, so "symlink", at
        // 2, becomes RandomDevice::Symlink.
        options.random = static_cast<RandomDevice>(found - kRandomNames.begin());
        break;
      }
      case kPlatform:
        options.platform = value;
        break;
      case kEvents:
        options.events = value;
        break;
      case kTimeout: {
        char* end = nullptr;
        // An empty value reads as 0 and is refused by the lower bound. The range test is written
        // as a negated "in range" so that "nan", for which every comparison is false, is refused
        // as well.
        options.timeout_s = std::strtod(value.c_str(), &end);
        // A time the clock arithmetic can hold: more than 0, at most a year.
        if (*end != '\0' || !(options.timeout_s > 0 && options.timeout_s <= kMaxTimeoutS)) {
          return bad("--timeout (seconds, more than 0 and at most 31536000)", optarg);
        }
        break;
      }
      case kHostFault:
        // `index` is set only when a long option matched; that holds here, since kHostFault comes
        // from the table alone, and it tells which of the fault options sharing this code was
        // given.
        if (const std::string error = parse_host_option(kOptions[index].name, value, options.host); !error.empty()) {
          (void)std::fprintf(stderr, "orvane-sandbox: %s\n", error.c_str());
          return false;
        }
        break;
      case kEventTimes:
        options.event_times = true;
        break;
      case kMachineLink:
        // An empty directory has to be refused, because an empty machine_link means that no
        // machine is served.
        if (value.empty()) return bad("--machine-link", optarg);
        options.machine_link = value;
        break;
      case kKvm:
        options.kvm = true;
        break;
      case kSweepControl:
        options.sweep_control = true;
        break;
      case kRecordLimit: {
        char* end = nullptr;
        // Cleared first, as strtoull() sets errno on overflow but does not reset it on success.
        errno = 0;
        options.record_limit = std::strtoull(value.c_str(), &end, 10);
        // Room for at least the run's first and last events.
        if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || options.record_limit < 4096) {
          return bad("--record-limit (bytes, at least 4096)", optarg);
        }
        break;
      }
      case kStopSignal:
        // Only these two names are taken. supervise() compares the result with SIGKILL to decide
        // between killing at once and allowing two seconds after the signal.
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
        // Leaves the process from inside the parser, so the checks after the loop, such as the one
        // for a guest command, do not apply to --help.
        std::exit(0);
      default:
        // getopt_long() has by now printed its own message about the unknown option or the missing
        // argument, so nothing is added.
        return false;
    }
  }
  // optind is the first word after the options, past a "--" if there was one; everything from
  // there on is the guest's, unchanged.
  for (int i = optind; i < argc; ++i) {
    options.command.emplace_back(argv[i]);
  }
  // Checked only now, because --machine-link may come after --kvm or --sweep-control.
  if ((options.kvm || options.sweep_control) && options.machine_link.empty()) {
    (void)std::fputs("orvane-sandbox: --kvm and --sweep-control are for a machine (--machine-link)\n", stderr);
    return false;
  }
  // Applied after the loop, so it overrides an explicit --pipe or --random wherever that stood on
  // the command line.
  if (!options.machine_link.empty()) {
    options.pipe = PipeDevice::None;
    options.random = RandomDevice::Kernel;
  }
  if (options.command.empty()) {
    (void)std::fputs("orvane-sandbox: no guest command given\n", stderr);
    return false;
  }
  return true;
}

}  // namespace sandbox
