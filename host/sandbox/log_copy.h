// The platform log, copied to the sandbox's standard error while the run
// goes on, when the platform lives in the work directory and goes with it
// (orvane-sandbox without --platform): the log is the only word left of
// what the guest did, or why it stopped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace sandbox {

// The guest writes the log, so nothing of it is taken on trust: the file is
// opened only once it is known to be a regular file (an O_PATH descriptor
// looked at first, so that no device or FIFO the guest put there is ever
// opened), its bytes are shown with control characters escaped, and what
// reaches standard error, prefixes included, is bounded.
class LogCopy {
 public:
  // At most this much of standard error, prefixes included; past it one
  // line more counts the log's bytes that were not shown.
  static constexpr std::size_t kMaxShown = std::size_t{1} << 20U;
  static constexpr const char* kPrefix = "orvane-sandbox: log: ";
  // A line longer than this is shown in pieces of it, each on a line.
  static constexpr std::size_t kMaxLine = 4096;

  explicit LogCopy(std::string path, int out = 2);
  ~LogCopy();
  LogCopy(const LogCopy&) = delete;
  LogCopy& operator=(const LogCopy&) = delete;

  // Copies what the log holds every 50 ms on a thread of its own.
  void start();
  // Copies the rest, shows a last unended line, and says what was left out.
  void finish();

 private:
  void copy_available();
  void take(std::string_view bytes);
  void show_line();

  std::string path_;
  int out_;
  int fd_ = -1;
  off_t read_ = 0;
  std::size_t shown_ = 0;
  off_t left_out_ = 0;
  std::string line_;         // the line so far, as it will be shown
  std::size_t pending_ = 0;  // the log's bytes in it
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace sandbox
