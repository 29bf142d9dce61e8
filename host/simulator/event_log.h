// The one writer of the host's event record (event_record.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "host/simulator/event_record.h"

namespace emuhost {

class EventLog {
 public:
  // Appends to the open descriptor `fd`, which it then owns; -1 records
  // nothing. With `times`, each event gains "t", the seconds on the
  // monotonic clock.
  explicit EventLog(int fd, bool times = false);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void add(const Event& event);
  // The most the record takes; past it, add() writes one record-cut event
  // and then only counts what it leaves out.
  void set_limit(std::uint64_t bytes);
  // The run's last event, written whatever the limit, with "left_out", the
  // events the limit cost, when there were any.
  void add_last(Event event);
  // For a child that the sandbox forks while other threads may hold the
  // record's lock: the event is formatted here, before the fork, and
  // add_in_child writes it (stamping the time then, with --event-times)
  // with no lock and no allocation.
  std::string prepare(const Event& event) const;
  void add_in_child(const std::string& prepared) const;
  // The errno of the first write that failed, or 0: a record with a gap.
  int write_error() const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool times_ = false;
  int write_error_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t written_ = 0;
  // Read without the lock by add()'s first look; set under it.
  std::atomic<std::uint64_t> left_out_{0};
  std::atomic<bool> cut_{false};

  void write_line(const std::string& line);
  std::string format(const Event& event) const;
};

// Lower-case hexadecimal of every byte.
std::string hex(std::string_view bytes);
// The bytes as printable ASCII, with anything else (and the backslash)
// escaped as \xNN.
std::string printable(std::string_view bytes);

}  // namespace emuhost
