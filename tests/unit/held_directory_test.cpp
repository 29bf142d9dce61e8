// A run's directory: the one its path reached, and its lock, held by the
// run's process and by nothing it forks.
#include "host/sandbox/held_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// The directory put in the place of s_swapped by the next stat of that
// path, as another user could between the open and the walk's end; linked
// in place of stat (-Wl,--wrap=stat).
std::string s_swapped;

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" int __real_stat(const char* path, struct stat* st);

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker names a wrapped call so.
extern "C" int __wrap_stat(const char* path, struct stat* st) {
  if (!s_swapped.empty() && s_swapped == path) {
    (void)rename(path, (s_swapped + ".before").c_str());
    (void)mkdir(path, 0700);
    s_swapped.clear();
  }
  return __real_stat(path, st);
}

namespace {

using ::testing::HasSubstr;

struct Dir {
  Dir() {
    char name[] = "/tmp/orvane-held.XXXXXX";
    path = mkdtemp(name) != nullptr ? name : "";
  }
  ~Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  std::string path;
};

// What a second take of `dir` says while a child of a run, which took it and
// then forked that child, is alive, with the run itself still alive or over.
std::string taken_beside_a_runs_child(const std::string& dir, bool run_over) {
  int release[2];
  int ready[2];
  if (pipe(release) != 0 || pipe(ready) != 0) {
    return "no pipe";
  }
  const pid_t run = fork();
  if (run == 0) {
    (void)close(release[1]);
    sandbox::HeldDirectory held;
    if (!held.take(dir, "the platform directory", ".lock").empty()) {
      _exit(1);
    }
    char byte = 0;
    // As the sandbox forks its guest's keeper: after the lock, before any exec.
    if (fork() == 0) {
      (void)read(release[0], &byte, 1);
      _exit(0);
    }
    (void)write(ready[1], &byte, 1);
    if (!run_over) {
      (void)read(release[0], &byte, 1);
    }
    _exit(0);
  }
  (void)close(ready[1]);
  char byte = 0;
  // The run has forked its child once it says so.
  const bool forked = read(ready[0], &byte, 1) == 1;
  int status = 0;
  if (run_over && (waitpid(run, &status, 0) != run || status != 0)) {
    return "the run failed";
  }
  sandbox::HeldDirectory again;
  std::string answer = forked ? again.take(dir, "the platform directory", ".lock") : "the run did not fork";
  // The run and its child wait on this pipe; closing it ends them.
  (void)close(release[1]);
  if (!run_over) {
    (void)waitpid(run, &status, 0);
  }
  (void)close(release[0]);
  (void)close(ready[0]);
  return answer;
}

TEST(HeldDirectory, ALiveRunRefusesAnotherAndItsEndFreesTheDirectoryThoughItsChildrenLive) {
  // The grandchild is this process's to reap once its parent has gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Dir live;
  EXPECT_THAT(taken_beside_a_runs_child(live.path, false),
              HasSubstr("the platform directory " + live.path + " is in use by a live run"));
  const Dir over;
  EXPECT_EQ(taken_beside_a_runs_child(over.path, true), "");
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

TEST(HeldDirectory, ADirectoryPutInThePlaceOfTheOneOpenedIsRefused) {
  const Dir parent;
  const std::string path = parent.path + "/run";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // Same owner, mode and file system: only the inode tells the two apart.
  s_swapped = path;
  sandbox::HeldDirectory held;
  EXPECT_EQ(held.take(path, "the link directory", "lock"),
            "the link directory " + path + " changed while it was looked at");
  EXPECT_TRUE(s_swapped.empty()) << "the path was never looked at by stat";
}

}  // namespace
