// A scripted stand-in for the guest code's system calls and platform calls.
//
// Unit tests link this instead of pipe/syscalls.cpp, liblog and libcutils.
// Each call is appended to `fake::calls()` as a short text ("open
// /dev/random", "write 3 15", ...) so a test can check the exact sequence,
// and answered from the script that the test set up.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

// What one read or write call on a descriptor does.
struct Step {
  enum class Kind { Bytes, Error };
  Kind kind = Kind::Bytes;
  // Bytes: for a read, the bytes delivered (empty means end of stream); a
  // read asking for fewer leaves the rest for the next read. For a write,
  // `limit` caps how many bytes the call takes.
  std::string data;
  std::size_t limit = SIZE_MAX;
  int error = 0;
};

Step bytes(std::string data);
Step end_of_stream();
Step error(int err);
Step take(std::size_t limit);

struct LogLine {
  int priority;
  std::string tag;
  std::string message;
};

// Forgets every script and record, and restores the defaults: opens fail
// with ENOENT, writes take everything, reads find the end of the stream,
// ioctl and close succeed.
void reset();

// Results of successive opens of `path`: a descriptor, or -errno. After the
// list runs out, opens of `path` give `then`.
void script_open(const std::string& path, std::vector<int> results, int then = -ENOENT);
void script_reads(int fd, std::vector<Step> steps);
void script_writes(int fd, std::vector<Step> steps);
// Result of every later ioctl: 0, or -errno.
void script_ioctl(int result);
void set_property(const std::string& key, const std::string& value);
void script_socket(int result);
// Results of successive sys_poll_readable calls (1, 0, or -errno); 1 once
// the list runs out.
void script_polls(std::vector<int> results);
// Called after each usleep has been recorded.
void on_usleep(std::function<void()> hook);

const std::vector<std::string>& calls();
// The flags of every open of `path`, in order.
std::vector<int> open_flags(const std::string& path);
// Calls whose text starts with `prefix`.
std::vector<std::string> calls_starting(const std::string& prefix);
// All bytes taken by writes on `fd`, and the size of each write request.
const std::string& written(int fd);
// The records handed to RNDADDENTROPY: the 520 bytes of each.
const std::vector<std::string>& entropy_records();
const std::vector<LogLine>& log();

}  // namespace fake
