// Runs a guest program under orvane-sandbox for an integration test, and
// reads back what the platform log and the host's event record say.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace harness {

using Event = nlohmann::json;

class SandboxRun {
 public:
  // Starts `command` under the sandbox with `options`; the run is ended by
  // the destructor, or by the sandbox's own timeout of `timeout_s`.
  // `prepare`, when given, is called with the platform directory before
  // the sandbox starts. The sandbox's standard output and error are kept in
  // DIR/stdout and DIR/stderr.
  SandboxRun(std::vector<std::string> options, std::vector<std::string> command, double timeout_s = 60,
             const std::vector<std::string>& environment = {},
             const std::function<void(const std::string&)>& prepare = {});
  ~SandboxRun();
  SandboxRun(const SandboxRun&) = delete;
  SandboxRun& operator=(const SandboxRun&) = delete;

  // Waits until the host's record holds at least `count` events of `kind`
  // (with `fields`, only those whose fields include them); false on
  // timeout, or at once when the sandbox has ended without them.
  bool wait_for(const std::string& kind, std::size_t count, double seconds, const Event& fields = Event::object());
  // Waits for the sandbox to end; its exit status, or -1 on timeout.
  int wait_exit(double seconds);
  // Ends the run now (the sandbox ends the guest and cleans up).
  int stop();
  // Sends `sig` to the sandbox itself.
  void signal(int sig) const;
  pid_t sandbox_pid() const { return sandbox_; }
  // What the sandbox wrote on its standard error.
  std::string error_output() const;

  // The host's record (see host/simulator/event_record.h): the events of `kind`, in
  // order, or every event for an empty kind; with `fields`, only those whose
  // fields include all of them.
  std::vector<Event> records(const std::string& kind = "", const Event& fields = Event::object()) const;
  // The entropy_count of every RNDADDENTROPY the host saw.
  std::vector<int> credits() const;
  // The text of every hw-control command frame the host parsed.
  std::vector<std::string> commands() const;
  // The hex of every byte the host took from the guest on `channel`.
  std::string heard(unsigned channel) const;
  // Log records as "P tag: message", without time and process id.
  std::vector<std::string> log() const;
  // The guest's process id as this process sees it, from the host's
  // record. The sandbox records it once it has found its grandchild, which
  // may be after the guest's first events, so this waits for the record;
  // -1 when the sandbox ended (or 10 s went by) without it.
  pid_t guest_pid();
  void setprop(const std::string& name, const std::string& value) const;
  const std::string& platform() const { return platform_; }

 private:
  std::string platform_;
  pid_t sandbox_ = -1;
  int status_ = -1;
};

// A temporary directory of the test's own, removed with everything in it.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// A guest command that runs `program` under strace, recording its opens and
// ioctls with every byte of their arguments into `output`. The run needs
// --stop-signal=TERM, so that strace writes its record before it ends.
std::vector<std::string> traced(const std::string& output, const std::string& program,
                                const std::vector<std::string>& environment = {});

// A record handed to RNDADDENTROPY, as the traced guest made the call.
struct KernelRecord {
  int entropy_count = -1;
  int buf_size = -1;
  std::string data_hex;
};
std::vector<KernelRecord> traced_records(const std::string& trace);
// The traced opens of `path`, each as "FLAGS = RESULT".
std::vector<std::string> traced_opens(const std::string& trace, const std::string& path);

// Whether `event` has every field of `fields`, each with its value.
bool includes(const Event& event, const Event& fields);
// Lower-case hexadecimal of every byte, as the host's event record writes it.
std::string hex(const std::string& bytes);
// Open descriptors of a process.
int open_descriptors(pid_t pid);
// What each open descriptor of a process leads to ("3 socket:[1234]"), so
// that a test whose counts differ can say which ones.
std::vector<std::string> descriptor_targets(pid_t pid);
// What a process holds: its threads, resident memory (kB) and open
// descriptors, from /proc.
struct HostUse {
  long threads = -1;
  long relay_threads = -1;  // the qemud relay's threads among them (it has one)
  long rss_kb = -1;
  int descriptors = -1;
};
HostUse host_use(pid_t pid);
std::vector<std::string> read_lines(const std::string& path);

}  // namespace harness
