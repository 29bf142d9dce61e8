/*
 * Answers the guest code's system and platform calls from one process-wide state, which tests fill
 * through the script functions and inspect through the accessors. Each call first leaves its text
 * in the shared call list, then takes the next scripted step or falls back to a default. Scripted
 * failures travel as negative errno values and become -1 with errno set on the way out. The state
 * outlives a single test, so a test that needs a clean start calls reset() before scripting.
 */
#include "tests/fakes/fake_system.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "pipe/platform.h"
#include "pipe/syscalls.h"
#include "platform/libcutils/property_limits.h"
#include "seedwell/entropy_pass.h"

namespace fake {
namespace {

struct OpenScript {
  std::deque<int> results;
  int then = -ENOENT;
};

struct State {
  std::map<std::string, OpenScript> opens;
  // Keyed by descriptor, so steps for one descriptor are never used up by calls on another; the
  // poll results below form a single queue for all descriptors.
  std::map<int, std::deque<Step>> reads;
  std::map<int, std::deque<Step>> writes;
  std::map<int, std::string> written;
  std::map<std::string, std::string> properties;
  std::vector<std::string> calls;
  std::vector<std::string> records;
  std::vector<LogLine> log;
  std::function<void()> usleep_hook;
  int ioctl_result = 0;
  int socket_result = -1;
  std::deque<int> polls;
  std::map<std::string, std::vector<int>> open_flags;
};

State& state() {
  static State s;
  return s;
}

void record(const std::string& call) { state().calls.push_back(call); }

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

Step bytes(std::string data) { return Step{Step::Kind::Bytes, std::move(data), SIZE_MAX, 0}; }
// An explicit empty step ends the stream for one read only, so steps queued behind it are still
// delivered; an exhausted queue gives 0 on every read.
Step end_of_stream() { return bytes(""); }
Step error(int err) { return Step{Step::Kind::Error, {}, 0, err}; }
Step take(std::size_t limit) { return Step{Step::Kind::Bytes, {}, limit, 0}; }

// The containers are emptied in place: a reference from calls() stays valid and sees an empty
// list, but one from written() refers to an entry that is now destroyed.
void reset() { state() = State{}; }

// A second call for the same path replaces what was left of the first, whereas read and write
// steps are added behind those still queued.
void script_open(const std::string& path, std::vector<int> results, int then) {
  auto& script = state().opens[path];
  script.results.assign(results.begin(), results.end());
  script.then = then;
}

void script_reads(int fd, std::vector<Step> steps) {
  auto& queue = state().reads[fd];
  queue.insert(queue.end(), steps.begin(), steps.end());
}

void script_writes(int fd, std::vector<Step> steps) {
  auto& queue = state().writes[fd];
  queue.insert(queue.end(), steps.begin(), steps.end());
}

void script_ioctl(int result) { state().ioctl_result = result; }
void script_polls(std::vector<int> results) { state().polls.assign(results.begin(), results.end()); }
void set_property(const std::string& key, const std::string& value) { state().properties[key] = value; }
void script_socket(int result) { state().socket_result = result; }
void on_usleep(std::function<void()> hook) { state().usleep_hook = std::move(hook); }

const std::vector<std::string>& calls() { return state().calls; }

std::vector<std::string> calls_starting(const std::string& prefix) {
  std::vector<std::string> matching;
  for (const auto& call : state().calls) {
    if (call.rfind(prefix, 0) == 0) {
      matching.push_back(call);
    }
  }
  return matching;
}

std::vector<int> open_flags(const std::string& path) { return state().open_flags[path]; }

const std::string& written(int fd) { return state().written[fd]; }
const std::vector<std::string>& entropy_records() { return state().records; }
const std::vector<LogLine>& log() { return state().log; }

}  // namespace fake

using fake::state;

int sys_open(const char* path, int flags) {
  fake::record("open " + std::string(path));
  state().open_flags[path].push_back(flags);
  auto found = state().opens.find(path);
  if (found == state().opens.end()) {
    return fake::fail(ENOENT);
  }
  // With results {-EINTR, 7} and `then` at -ENOENT, the first open fails with EINTR, the second
  // returns 7 and every later one fails with ENOENT.
  auto& script = found->second;
  int result = script.then;
  if (!script.results.empty()) {
    result = script.results.front();
    script.results.pop_front();
  }
  return result >= 0 ? result : fake::fail(-result);
}

ssize_t sys_read(int fd, void* buf, size_t count) {
  fake::record("read " + std::to_string(fd) + " " + std::to_string(count));
  auto& queue = state().reads[fd];
  if (queue.empty()) {
    return 0;
  }
  fake::Step& step = queue.front();
  if (step.kind == fake::Step::Kind::Error) {
    // Copied out before the pop, which destroys the step that the reference names.
    const int err = step.error;
    queue.pop_front();
    return fake::fail(err);
  }
  const std::size_t n = std::min(count, step.data.size());
  std::memcpy(buf, step.data.data(), n);
  // Of a 6-byte step, a read of 4 takes 4 and leaves 2 at the front for the next read. One read
  // never joins two steps, so step boundaries act as short reads.
  step.data.erase(0, n);
  if (step.data.empty()) {
    queue.pop_front();
  }
  return static_cast<ssize_t>(n);
}

ssize_t sys_write(int fd, const void* buf, size_t count) {
  fake::record("write " + std::to_string(fd) + " " + std::to_string(count));
  auto& queue = state().writes[fd];
  std::size_t n = count;
  if (!queue.empty()) {
    const fake::Step step = queue.front();
    queue.pop_front();
    if (step.kind == fake::Step::Kind::Error) {
      return fake::fail(step.error);
    }
    // With take(5), a 15-byte write returns 5 and only those 5 bytes are kept; the caller's
    // follow-up write uses the next step, or is taken whole if none is left.
    n = std::min(count, step.limit);
  }
  state().written[fd].append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

int sys_close(int fd) {
  fake::record("close " + std::to_string(fd));
  return 0;
}

int sys_ioctl(int fd, unsigned long request, void* arg) {
  fake::record("ioctl " + std::to_string(fd));
  // The record is copied before the result is decided, so a scripted ioctl failure still leaves it
  // for inspection. `arg` must point to a whole pool_request.
  if (request == kRndAddEntropy) {
    state().records.emplace_back(static_cast<const char*>(arg), sizeof(pool_request));
  }
  return state().ioctl_result >= 0 ? state().ioctl_result : fake::fail(-state().ioctl_result);
}

int sys_poll_readable(int fd, int timeout_ms) {
  fake::record("poll " + std::to_string(fd) + " " + std::to_string(timeout_ms));
  int result = 1;
  if (!state().polls.empty()) {
    result = state().polls.front();
    state().polls.pop_front();
  }
  return result >= 0 ? result : fake::fail(-result);
}

int sys_usleep(useconds_t usec) {
  fake::record("usleep " + std::to_string(usec));
  // A hook may change the scripts here, for instance set sys.boot_completed to 1, which the pass
  // loop in main reads after its next pass.
  if (state().usleep_hook) {
    state().usleep_hook();
  }
  return 0;
}

extern "C" int __orvane_log_print(int prio, const char* tag, const char* fmt, ...) {
  // Longer messages are cut to 1023 characters, in both the call list and the log.
  char message[1024];
  va_list args;
  va_start(args, fmt);
  (void)std::vsnprintf(message, sizeof(message), fmt, args);
  va_end(args);
  fake::record("log " + std::string(message));
  state().log.push_back({prio, tag, message});
  return 0;
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
  fake::record("property_get " + std::string(key));
  auto found = state().properties.find(key);
  const std::string text = found != state().properties.end() ? found->second : default_value;
  // As much as the platform's library writes, whatever the caller's buffer.
  const std::size_t n = std::min<std::size_t>(text.size(), kPropertyValueLimit - 1);
  std::memcpy(value, text.data(), n);
  value[n] = '\0';
  return static_cast<int>(n);
}

extern "C" int socket_local_client(const char* name, int namespace_id, int type) {
  fake::record("socket_local_client " + std::string(name) + " " + std::to_string(namespace_id) + " " +
               std::to_string(type));
  // Handed back unchanged, without the errno conversion that the scripted opens, polls and ioctls
  // go through.
  return state().socket_result;
}
