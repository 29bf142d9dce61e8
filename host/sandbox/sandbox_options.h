// The command line of orvane-sandbox.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/simulator/emulator_host.h"

namespace sandbox {

inline constexpr int kExitUsage = 2;
inline constexpr int kExitTimedOut = 124;
inline constexpr int kExitCannotStart = 125;
inline constexpr double kMaxTimeoutS = 365.0 * 24 * 3600;
inline constexpr std::uint64_t kDefaultRecordLimit = 256ULL << 20;

// Where the guest finds the pipe device, and what /dev/random is.
enum class PipeDevice { Qemu, Brindle, None };
enum class RandomDevice { StandIn, Kernel, Symlink, None };
inline constexpr std::array<std::string_view, 3> kPipeNames{"qemu", "brindle", "none"};
inline constexpr std::array<std::string_view, 4> kRandomNames{"stand-in", "kernel", "symlink", "none"};

struct SandboxOptions {
  PipeDevice pipe = PipeDevice::Qemu;
  RandomDevice random = RandomDevice::StandIn;
  std::string platform;
  std::string events;
  double timeout_s = 60;
  int stop_signal = SIGKILL;
  bool event_times = false;
  // Bytes the event record may take in a run; past them it says once that
  // it was cut, counts what it left out, and still records the run's end.
  std::uint64_t record_limit = kDefaultRecordLimit;
  // Where the streams to a machine's ports are served; empty for none.
  std::string machine_link;
  // The machine uses KVM: its /dev gets /dev/kvm.
  bool kvm = false;
  // The host's faults are set case by case over DIR/control.
  bool sweep_control = false;
  emuhost::HostConfig host;
  std::vector<std::string> command;
};

// Parses one host-fault option, its NAME without the dashes ("fault",
// "qemud-take") and its VALUE, into `config`: the same options as on the
// command line. Returns what is wrong, or an empty text.
std::string parse_host_option(std::string_view name, const std::string& value, emuhost::HostConfig& config);

// Parses the command line into `options`; false, after saying what is wrong
// on standard error, when it cannot. --help prints the usage and exits.
bool parse_options(int argc, char** argv, SandboxOptions& options);

}  // namespace sandbox
