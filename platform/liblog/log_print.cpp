// Stand-in for the platform logging library: one record per call, written
// with a single write so records from several processes never interleave.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "pipe/platform.h"
#include "platform/stand_in_paths.h"

namespace {

int s_log_fd = -1;

int log_fd() {
  if (s_log_fd >= 0) {
    return s_log_fd;
  }
  const char* path = std::getenv(kLogFileVar);
  if (path == nullptr || path[0] == '\0') {
    return STDERR_FILENO;
  }
  s_log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return s_log_fd >= 0 ? s_log_fd : STDERR_FILENO;
}

char priority_letter(int prio) {
  constexpr std::array<char, 8> kLetters{'?', '?', 'V', 'D', 'I', 'W', 'E', 'F'};
  return prio >= 0 && prio < static_cast<int>(kLetters.size()) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" int __orvane_log_print(int prio, const char* tag, const char* fmt, ...) {
  const int saved_errno = errno;
  std::array<char, 1024> record{};

  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  // UTC needs no time zone file, so logging never touches the heap.
  (void)gmtime_r(&now.tv_sec, &utc);
  // Characters a record may hold before its newline and terminating zero.
  constexpr std::size_t kCap = record.size() - 2;
  const auto clamp = [](int n, std::size_t cap) {
    return n < 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(n), cap);
  };
  std::size_t length = clamp(
      std::snprintf(record.data(), kCap + 1, "%04d-%02d-%02d %02d:%02d:%02d.%03ldZ %5d %c %s: ",
                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                    utc.tm_sec, now.tv_nsec / 1'000'000, static_cast<int>(getpid()),
                    priority_letter(prio), tag != nullptr ? tag : ""),
      kCap);
  va_list args;
  va_start(args, fmt);
  length += clamp(std::vsnprintf(record.data() + length, kCap + 1 - length, fmt, args), kCap - length);
  va_end(args);
  // A message that brings its own newline ends the record with it.
  if (length == 0 || record[length - 1] != '\n') {
    record[length++] = '\n';
  }
  const ssize_t written = write(log_fd(), record.data(), length);
  errno = saved_errno;
  return written < 0 ? -1 : static_cast<int>(written);
}
