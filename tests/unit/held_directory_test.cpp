// A run's directory lock, held by the run's process and by nothing it forks.
#include "host/sandbox/held_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
