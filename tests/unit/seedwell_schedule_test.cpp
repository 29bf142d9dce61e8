/*
 * Runs the daemon's main function against a faked system and checks the order of its entropy
 * passes, sleeps and property reads, taken from the fake's record of calls. With a service to talk
 * to, main loops without end, so a hook on the faked sleep counts the sleeps and jumps back into
 * the test at the chosen one. The daemon's globals and the fake's scripts outlive a run, so both
 * must be reset before the next one in the same process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>

#include "seedwell/entropy_pass.h"
#include "tests/fakes/fake_system.h"

int seedwell_main(int argc, char** argv);

using ::testing::ElementsAre;

namespace {

constexpr int kMiscFd = 5;

// The daemon never returns from its schedule; a faked sleep jumps back out
// of it to the test, which is what these jumps are for (NOLINTs below).
std::jmp_buf s_stop;

// What the daemon did, in order: "pass", "sleep 5s", "sleep 60s", "property".
std::vector<std::string> timeline() {
  std::vector<std::string> events;
  for (const auto& call : fake::calls()) {
    if (call == "open /dev/random") {
      events.emplace_back("pass");
    } else if (call == "usleep 5000000") {
      events.emplace_back("sleep 5s");
    } else if (call == "usleep 60000000") {
      events.emplace_back("sleep 60s");
    } else if (call.rfind("usleep", 0) == 0) {
      // Must follow the exact matches, which share this prefix. A sleep of any other length keeps
      // its raw text, so a wrong interval fails the comparison instead of vanishing.
      events.push_back(call);
    } else if (call == "property_get sys.boot_completed") {
      events.emplace_back("property");
    }
  }
  return events;
}

class SeedwellSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    s_QemuMiscPipe = -1;
    s_reply_out_of_frame = false;
    // The list holds the results of the first opens and the last argument that of all later ones:
    // here each open gives 9.
    fake::script_open("/dev/random", {}, 9);
  }

  // Runs the daemon until its `sleeps`-th sleep has begun; returns main's
  // result, or -1 when the daemon was still running.
  int run(int sleeps, std::vector<std::string> args = {"seedwell"}) {
    int seen = 0;
    fake::on_usleep([&seen, sleeps] {
      if (++seen == sleeps) {
        std::longjmp(s_stop, 1);  // NOLINT(cert-err52-cpp)
      }
    });
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Gives 0 when first reached and 1 after the jump, which leads to the -1 below. `args` and
    // `argv` live in this frame, so they are still destroyed normally on return.
    if (setjmp(s_stop) == 0) {  // NOLINT(cert-err52-cpp)
      return seedwell_main(static_cast<int>(args.size()), argv.data());
    }
    return -1;
  }
};

TEST_F(SeedwellSchedule, AbsentServiceEndsAfterOnePassWithStatusOne) {
  // A result of 1 and not -1 shows that main returned before its first sleep.
  EXPECT_EQ(run(1), 1);
  EXPECT_THAT(timeline(), ElementsAre("pass"));
  ASSERT_EQ(fake::log().size(), 3U);
  EXPECT_EQ(fake::log()[0].message, "failed to open QemuMiscPipe");
  EXPECT_EQ(fake::log()[1].message, "done populating /dev/random");
  EXPECT_EQ(fake::log()[2].message, "cannot open QemuMiscPipe, exiting");
  EXPECT_EQ(fake::log()[2].priority, 6);
  EXPECT_EQ(fake::log()[2].tag, "seedwell");
}

TEST_F(SeedwellSchedule, FirstCharacterOfBootCompletedDecidesTheInterval) {
  struct Case {
    const char* value;
    bool ends_boot;
  };
  for (const auto& c :
       {Case{"1", true}, Case{"10", true}, Case{"0", false}, Case{"", false}, Case{" 1", false}, Case{"true", false}}) {
    fake::reset();
    s_QemuMiscPipe = -1;
    s_reply_out_of_frame = false;
    fake::script_open("/dev/random", {}, 9);
    fake::script_open("/dev/qemu_pipe", {kMiscFd});
    fake::set_property("sys.boot_completed", c.value);
    EXPECT_EQ(run(3), -1);
    // The property is first read after the second pass. With "10" the three sleeps are 5, 60 and
    // 60 s and it is read once; with " 1", whose first character is a space, they are 5, 5 and 5 s
    // and it is read twice.
    const std::vector<std::string> expected =
        c.ends_boot ? std::vector<std::string>{"pass", "sleep 5s", "pass", "property", "sleep 60s", "pass", "sleep 60s"}
                    : std::vector<std::string>{"pass",     "sleep 5s", "pass",     "property",
                                               "sleep 5s", "pass",     "property", "sleep 5s"};
    EXPECT_EQ(timeline(), expected) << '"' << c.value << '"';
  }
}

TEST_F(SeedwellSchedule, UnsetPropertyKeepsTheBootPhase) {
  fake::script_open("/dev/qemu_pipe", {kMiscFd});
  EXPECT_EQ(run(4), -1);
  EXPECT_THAT(timeline(), ElementsAre("pass", "sleep 5s", "pass", "property", "sleep 5s", "pass", "property",
                                      "sleep 5s", "pass", "property", "sleep 5s"));
}

TEST_F(SeedwellSchedule, SteadyPhaseNeverReadsThePropertyAgain) {
  fake::script_open("/dev/qemu_pipe", {kMiscFd});
  int sleeps = 0;
  fake::on_usleep([&sleeps] {
    // The "1" set during sleep 2 is seen after the third pass, so sleep 3 lasts 60 s. The "0" set
    // during sleep 3 is never read, and sleeps 4 to 6 stay at 60 s.
    if (++sleeps == 2) {
      fake::set_property("sys.boot_completed", "1");
    }
    if (sleeps == 3) {
      fake::set_property("sys.boot_completed", "0");
    }
    if (sleeps == 6) {
      std::longjmp(s_stop, 1);  // NOLINT(cert-err52-cpp)
    }
  });
  char name[] = "seedwell";
  char* argv[] = {name, nullptr};
  if (setjmp(s_stop) == 0) {  // NOLINT(cert-err52-cpp)
    (void)seedwell_main(1, argv);
  }
  EXPECT_THAT(timeline(), ElementsAre("pass", "sleep 5s", "pass", "property", "sleep 5s", "pass", "property",
                                      "sleep 60s", "pass", "sleep 60s", "pass", "sleep 60s", "pass", "sleep 60s"));
}

TEST_F(SeedwellSchedule, ArgumentsChangeNothing) {
  fake::script_open("/dev/qemu_pipe", {kMiscFd});
  EXPECT_EQ(run(2, {"seedwell", "--help", "-x", ""}), -1);
  EXPECT_THAT(timeline(), ElementsAre("pass", "sleep 5s", "pass", "property", "sleep 5s"));
}

TEST_F(SeedwellSchedule, LaterFailuresNeverEndTheDaemon) {
  fake::script_open("/dev/qemu_pipe", {kMiscFd});
  // The first pass gets descriptor 9 and later ones fail with EACCES.
  fake::script_open("/dev/random", {9}, -EACCES);
  fake::script_ioctl(-EPERM);
  EXPECT_EQ(run(4), -1);
  EXPECT_EQ(fake::calls_starting("usleep").size(), 4U);
  // Failing passes do not make the daemon connect again.
  EXPECT_EQ(fake::calls_starting("open /dev/qemu_pipe").size(), 1U);
}

TEST_F(SeedwellSchedule, ConnectionOnDescriptorZeroKeepsTheDaemonRunning) {
  // 0 is a valid descriptor, so only a negative one may count as no connection.
  fake::script_open("/dev/qemu_pipe", {0});
  EXPECT_EQ(run(2), -1);
  EXPECT_THAT(timeline(), ElementsAre("pass", "sleep 5s", "pass", "property", "sleep 5s"));
  EXPECT_EQ(s_QemuMiscPipe, 0);
}

}  // namespace
