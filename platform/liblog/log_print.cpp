// Stand-in for the platform logging library: one record per call, written
// with a single write so records from several processes never interleave.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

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

struct CivilTime {
  long year;
  unsigned month, day, hour, minute, second;
};

// UTC calendar time from seconds since the epoch. The C library's own
// conversion loads time zone data from the heap; a log call must not.
CivilTime utc_time(time_t seconds) {
  const long days = static_cast<long>(seconds / 86400);
  const long in_day = static_cast<long>(seconds % 86400);
  // Days to civil date, counting eras of 400 years from 0000-03-01.
  const long z = days + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long month = mp < 10 ? mp + 3 : mp - 9;
  return CivilTime{yoe + era * 400 + (month <= 2 ? 1 : 0),
                   static_cast<unsigned>(month),
                   static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1),
                   static_cast<unsigned>(in_day / 3600),
                   static_cast<unsigned>(in_day / 60 % 60),
                   static_cast<unsigned>(in_day % 60)};
}

char priority_letter(int prio) {
  constexpr std::array<char, 8> kLetters{'?', '?', 'V', 'D', 'I', 'W', 'E', 'F'};
  return prio >= 0 && prio < static_cast<int>(kLetters.size()) ? kLetters[static_cast<std::size_t>(prio)] : '?';
}

}  // namespace

extern "C" int __orvane_log_print(int prio, const char* tag, const char* fmt, ...) {
  const int saved_errno = errno;
  std::array<char, 1024> record{};

  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  const CivilTime utc = utc_time(now.tv_sec);
  // Characters a record may hold before its newline and terminating zero.
  constexpr std::size_t kCap = record.size() - 2;
  const auto clamp = [](int n, std::size_t cap) {
    return n < 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(n), cap);
  };
  std::size_t length =
      clamp(std::snprintf(record.data(), kCap + 1, "%04ld-%02u-%02u %02u:%02u:%02u.%03ldZ %5d %c %s: ", utc.year,
                          utc.month, utc.day, utc.hour, utc.minute, utc.second, now.tv_nsec / 1'000'000,
                          static_cast<int>(getpid()), priority_letter(prio), tag != nullptr ? tag : ""),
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
