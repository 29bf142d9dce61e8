// Stand-in for the platform logging library: one record per call, written
// with a single write so records from several processes never interleave.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "pipe/platform.h"
#include "platform/stand_in_paths.h"

namespace {

int s_log_fd = -1;

// Standard error as the process had it when the library was loaded. A
// process started without it must not have records written into whatever
// it opens later in that place (a host channel, say).
bool s_stderr_usable = false;
dev_t s_stderr_dev = 0;
ino_t s_stderr_ino = 0;

__attribute__((constructor)) void remember_stderr() {
  struct stat st {};
  s_stderr_usable = fstat(STDERR_FILENO, &st) == 0;
  s_stderr_dev = st.st_dev;
  s_stderr_ino = st.st_ino;
}

// Standard error, while it is still the one the process started with.
int stderr_fd() {
  struct stat st {};
  const bool same =
      s_stderr_usable && fstat(STDERR_FILENO, &st) == 0 && st.st_dev == s_stderr_dev && st.st_ino == s_stderr_ino;
  return same ? STDERR_FILENO : -1;
}

// The log file named by the environment, a regular file opened without
// waiting (a FIFO is refused); otherwise standard error.
int log_fd() {
  static bool s_log_file_refused = false;
  if (s_log_fd >= 0) {
    return s_log_fd;
  }
  const char* path = std::getenv(kLogFileVar);
  if (path == nullptr || path[0] == '\0' || s_log_file_refused) {
    return stderr_fd();
  }
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    s_log_fd = fd;
    return s_log_fd;
  }
  if (fd >= 0) {
    (void)close(fd);
  }
  // Not tried again for every record.
  s_log_file_refused = true;
  return stderr_fd();
}

// UTC calendar time from seconds since the epoch, by <chrono>'s civil
// calendar: no heap and no time zone data, which the C library's own
// conversion would load, and a log call must not.
struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

CivilTime utc_time(time_t seconds) {
  using namespace std::chrono;
  const sys_seconds now{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(now);
  return CivilTime{year_month_day{day}, hh_mm_ss<std::chrono::seconds>{now - day}};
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
      clamp(std::snprintf(record.data(), kCap + 1,
                          "%04d-%02u-%02u %02ld:%02ld:%02ld.%03ldZ %5d %c %s: ", static_cast<int>(utc.date.year()),
                          static_cast<unsigned>(utc.date.month()), static_cast<unsigned>(utc.date.day()),
                          static_cast<long>(utc.time.hours().count()), static_cast<long>(utc.time.minutes().count()),
                          static_cast<long>(utc.time.seconds().count()), now.tv_nsec / 1'000'000,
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
  const int fd = log_fd();
  const ssize_t written = fd >= 0 ? write(fd, record.data(), length) : -1;
  errno = saved_errno;
  return written < 0 ? -1 : static_cast<int>(written);
}
