// The simulator's record of what crossed between guest and host: one event
// per line, "kind key=value ...", appended as it happens so a test or the
// demo can follow a run while it goes on.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace emuhost {

// Longest event recorded whole. A longer one (a guest writing megabytes in
// one call) keeps its first kMaxEvent characters and ends with
// " truncated=N", N the characters left out.
inline constexpr std::size_t kMaxEvent = 8192;

class EventLog {
 public:
  // Appends to the open descriptor `fd`, which it then owns; -1 records
  // nothing. With `times`, each line starts with "t=SECONDS " on the
  // monotonic clock.
  explicit EventLog(int fd, bool times = false);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void add(std::string line);
  // The errno of the first write that failed, or 0: a record with a gap.
  int write_error() const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool times_ = false;
  int write_error_ = 0;
};

// Lower-case hexadecimal of every byte.
std::string hex(std::string_view bytes);
// The bytes as a quoted text, with anything unprintable escaped as \xNN.
std::string quoted(std::string_view bytes);

}  // namespace emuhost
