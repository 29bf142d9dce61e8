// A process's open descriptors, as /proc shows them: for the tests on the
// build machine and the sweep's runner in the guest alike.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace tools {

// The descriptors `pid` has open; -1 when /proc has no such process.
inline int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  (void)closedir(dir);
  return count;
}

// The fewest descriptors seen over a few samples 2 ms apart: a pass of
// seedwell holds /dev/random open for a moment, a leak holds it for good.
// -1 when any sample fails (no such process, or /proc unreadable): a count
// that is missing is no count, never the smallest one.
inline int settled_descriptors(pid_t pid) {
  if (pid <= 0) {
    return -1;
  }
  int fewest = open_descriptors(pid);
  for (int i = 0; i < 8 && fewest >= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int count = open_descriptors(pid);
    fewest = count < 0 ? -1 : std::min(fewest, count);
  }
  return fewest;
}

}  // namespace tools
