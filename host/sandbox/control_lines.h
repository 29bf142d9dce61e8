// A control connection's lines as they come, apart from the socket and the
// clock, so that their bounds can be shown on a clock of a test's own: each
// line whole (its newline come) within kControlLineMs of its first byte, the
// next one's time starting with the bytes after the newline, and at most
// kMaxControlLine bytes held, newline or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// The longest command line it takes; a longer one ends the connection.
inline constexpr std::size_t kMaxControlLine = 4096;
// How long a line may take from its first byte to its newline.
inline constexpr int kControlLineMs = 5000;

class ControlLines {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `bytes` that came at `now`, and puts the lines they make whole in
  // `lines`, in order; false once the bytes held pass kMaxControlLine (the
  // lines before them are still given).
  bool take(std::string_view bytes, Clock::time_point now, std::vector<std::string>& lines) {
    if (held_.empty()) {
      began_ = now;
    }
    held_.append(bytes);
    for (;;) {
      const std::size_t end = held_.find('\n');
      // The bound holds for the bytes held, newline or not, so a peer that
      // sends none cannot grow them.
      if (std::min(end, held_.size()) > kMaxControlLine) {
        return false;
      }
      if (end == std::string::npos) {
        return true;
      }
      lines.push_back(held_.substr(0, end));
      held_.erase(0, end + 1);
      // What follows the line starts the next one now.
      began_ = now;
    }
  }
  // Whether a line begun is still not whole at `now`.
  bool late(Clock::time_point now) const { return !held_.empty() && now >= deadline(); }
  // When the line begun must be whole (only while a line is begun).
  Clock::time_point deadline() const { return began_ + std::chrono::milliseconds(kControlLineMs); }
  bool begun() const { return !held_.empty(); }

 private:
  std::string held_;
  Clock::time_point began_{};
};

}  // namespace sandbox
