// The simulator's record of what crossed between guest and host: one event
// per line, "kind key=value ...", appended as it happens so a test or the
// demo can follow a run while it goes on.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace emuhost {

class EventLog {
 public:
  // Appends to `path`; an empty path records nothing. With `times`, each
  // line starts with "t=SECONDS " on the monotonic clock.
  explicit EventLog(const std::string& path, bool times = false);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool ok() const { return path_empty_ || file_ != nullptr; }
  void add(const std::string& line);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool path_empty_ = false;
  bool times_ = false;
};

// Lower-case hexadecimal of every byte.
std::string hex(std::string_view bytes);
// The bytes as a quoted text, with anything unprintable escaped as \xNN.
std::string quoted(std::string_view bytes);

}  // namespace emuhost
