/*
 * Appends lines to a file under a mutex, flushing each one so a reader sees it at once, and turns
 * raw bytes into printable text.
 */
#include "event_log.h"

#include <ctime>

namespace emuhost {

EventLog::EventLog(const std::string& path, bool times) : path_empty_(path.empty()), times_(times) {
  if (!path_empty_) {
    // Append mode keeps what the file already holds; "e" closes the descriptor on exec.
    file_ = std::fopen(path.c_str(), "ae");
  }
}

EventLog::~EventLog() {
  if (file_ != nullptr) {
    (void)std::fclose(file_);
  }
}

void EventLog::add(const std::string& line) {
  const std::lock_guard lock(mutex_);
  if (file_ != nullptr) {
    if (times_) {
      timespec now{};
      (void)clock_gettime(CLOCK_MONOTONIC, &now);
      (void)std::fprintf(file_, "t=%lld.%06ld ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    }
    (void)std::fprintf(file_, "%s\n", line.c_str());
    (void)std::fflush(file_);
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Plain char may be signed, and a negative value would index outside kDigits; 0xaf gives
    // digits 10 and 15, "af".
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string quoted(std::string_view bytes) {
  std::string text = "\"";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      text += c;
    } else {
      // Room for the backslash, x, two digits and the terminating null: a newline becomes \x0a.
      char escaped[5];
      (void)std::snprintf(escaped, sizeof(escaped), "\\x%02x", b);
      text += escaped;
    }
  }
  return text + "\"";
}

}  // namespace emuhost
