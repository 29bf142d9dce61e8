#include "host/sandbox/log_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "tools/full_transfer.h"

namespace sandbox {
namespace {

// The log as a descriptor that can be read, or -1 while it is not there or
// not a regular file. The path is opened with O_PATH first, which opens no
// device and waits on no FIFO, and reopened for reading only once its type
// is known, through the descriptor, so that it is the same file.
int open_regular(const std::string& path) {
  const int where = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (where < 0) {
    return -1;
  }
  struct stat st {};
  int fd = -1;
  if (fstat(where, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string self = "/proc/self/fd/" + std::to_string(where);
    fd = open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  (void)close(where);
  return fd;
}

}  // namespace

LogCopy::LogCopy(std::string path, int out) : path_(std::move(path)), out_(out) {}

LogCopy::~LogCopy() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (fd_ >= 0) {
    (void)close(fd_);
  }
}

void LogCopy::start() {
  thread_ = std::thread([this] {
    while (!stopping_) {
      copy_available();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

void LogCopy::finish() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  copy_available();
  if (!line_.empty()) {
    show_line();
  }
  if (fd_ >= 0) {
    struct stat st {};
    if (fstat(fd_, &st) == 0 && st.st_size > read_) {
      left_out_ += st.st_size - read_;
    }
  }
  if (left_out_ > 0) {
    const std::string note =
        std::string(kPrefix) + "(" + std::to_string(static_cast<long long>(left_out_)) + " more bytes not shown)\n";
    (void)tools::write_whole(out_, note.data(), note.size());
  }
}

void LogCopy::copy_available() {
  if (fd_ < 0) {
    fd_ = open_regular(path_);
    if (fd_ < 0) {
      return;
    }
  }
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = read(fd_, buf.data(), buf.size());
    if (n <= 0) {
      return;  // all of it for now (a regular file's read does not wait)
    }
    read_ += n;
    take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

void LogCopy::take(std::string_view bytes) {
  for (const char c : bytes) {
    if (shown_ >= kMaxShown) {
      ++left_out_;
      continue;
    }
    ++pending_;
    if (c == '\n') {
      show_line();
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // What the guest wrote reaches a terminal: no control sequence of its own.
    if (byte < 0x20 && c != '\t') {
      std::array<char, 5> escaped{};
      (void)std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
      line_ += escaped.data();
    } else if (byte == 0x7f) {
      line_ += "\\x7f";
    } else {
      line_ += c;
    }
    if (line_.size() >= kMaxLine) {
      show_line();
    }
  }
}

void LogCopy::show_line() {
  const std::string shown = kPrefix + line_ + "\n";
  line_.clear();
  const std::size_t bytes = pending_;
  pending_ = 0;
  if (shown_ + shown.size() > kMaxShown) {
    // The room left is too small for this line: it and all after it are
    // counted, not shown.
    left_out_ += static_cast<off_t>(bytes);
    shown_ = kMaxShown;
    return;
  }
  shown_ += shown.size();
  (void)tools::write_whole(out_, shown.data(), shown.size());
}

}  // namespace sandbox
