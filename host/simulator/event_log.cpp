/*
 * Turns host events into lines of JSON and appends them to one descriptor until a byte limit is
 * reached. Events recorded in the process itself are formatted outside the lock, and then counted
 * and written under it. Once the limit cuts the record, later events only raise a counter, which
 * the closing event reports. A forked child takes another path: its line is prepared before the
 * fork and finished afterwards without the lock.
 */
#include "host/simulator/event_log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/full_transfer.h"

namespace emuhost {

EventLog::EventLog(int fd, bool times) : fd_(fd), times_(times) {}

EventLog::~EventLog() {
  if (fd_ >= 0) {
    (void)close(fd_);
  }
}

std::string EventLog::format(const Event& event) const {
  nlohmann::ordered_json fields = event.fields();
  std::size_t left_out = 0;
  for (auto& [name, value] : fields.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxField) {
      auto& text = value.get_ref<std::string&>();
      // Sums over all the fields: one string of 10000 characters adds 10000 - 8192 = 1808.
      left_out += text.size() - kMaxField;
      text.resize(kMaxField);
    }
  }
  if (left_out > 0) {
    fields["truncated"] = left_out;
  }
  if (times_) {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    fields["t"] = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  // Every text the host records is ASCII (see printable()), so the dump
  // cannot meet invalid UTF-8.
  return fields.dump() + '\n';
}

void EventLog::add(const Event& event) {
  // A log made to record nothing (fd_, set once, is -1) formats nothing.
  if (fd_ < 0) {
    return;
  }
  // Past the limit an event is only counted: a flood costs no formatting
  // and no wait for the lock.
  if (cut_) {
    ++left_out_;
    return;
  }
  const std::string line = format(event);
  const std::lock_guard lock(mutex_);
  // Looked at again because another thread may have cut the record since the first look. With a
  // limit of 100 and 90 bytes written, a line of 10 still fits and one of 11 cuts.
  if (cut_ || written_ + line.size() > limit_) {
    if (!cut_) {
      cut_ = true;
      // Goes out past the limit, once, since cut_ is never cleared.
      write_line(format(Event("record-cut").with("limit", limit_)));
    }
    ++left_out_;
    return;
  }
  write_line(line);
}

// Takes effect at the next add(); raising the limit does not reopen a record already cut.
void EventLog::set_limit(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  limit_ = bytes;
}

void EventLog::add_last(Event event) {
  {
    const std::lock_guard lock(mutex_);
    if (const std::uint64_t left_out = left_out_; left_out > 0) {
      event.with("left_out", left_out);
    }
  }
  const std::string line = format(event);
  const std::lock_guard lock(mutex_);
  if (fd_ >= 0) {
    write_line(line);
  }
}

// The caller holds mutex_. Only the first failure's errno is kept, and a failed line does not
// count towards written_.
void EventLog::write_line(const std::string& line) {
  // One write per event, so that a reader never sees half of one.
  if (tools::write_whole(fd_, line.data(), line.size()) != line.size()) {
    if (write_error_ == 0) {
      write_error_ = errno != 0 ? errno : EIO;
    }
    return;
  }
  written_ += line.size();
}

// An event has at least its kind, so the text left open here can take a comma and another field.
std::string EventLog::prepare(const Event& event) const {
  std::string line = event.fields().dump();
  line.pop_back();  // the closing brace, written by add_in_child
  return line;
}

void EventLog::add_in_child(const std::string& prepared) const {
  if (fd_ < 0) {
    return;
  }
  char ending[64] = "}\n";
  if (times_) {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    (void)std::snprintf(ending, sizeof(ending), ",\"t\":%.9f}\n",
                        static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
  }
  // writev joins both pieces in one call, which avoids building a new string.
  const iovec parts[] = {{const_cast<char*>(prepared.data()), prepared.size()}, {ending, std::strlen(ending)}};
  (void)writev(fd_, parts, 2);
}

int EventLog::write_error() const {
  const std::lock_guard lock(mutex_);
  return write_error_;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a negative char would give a negative index.
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string printable(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps the result unambiguous: a literal \x41 becomes \x5cx41.
    if (b >= 0x20 && b < 0x7f && c != '\\') {
      text += c;
    } else {
      char escaped[5];
      (void)std::snprintf(escaped, sizeof(escaped), "\\x%02x", b);
      text += escaped;
    }
  }
  return text;
}

}  // namespace emuhost
