// The real seedwell binary against the simulated emulator host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "seedwell/entropy_pass.h"
#include "tests/integration/sandbox_harness.h"

namespace fs = std::filesystem;
using harness::Event;
using harness::SandboxRun;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

const std::vector<std::string> kSeedwell{SEEDWELL};
// For tests of bytes and descriptors, not of the schedule: every sleep a
// tenth as long (a pass every 0.5 s), so they wait out no real interval.
const std::vector<std::string> kSeedwellQuick{"/usr/bin/env", std::string("LD_PRELOAD=") + QUICK_SLEEP,
                                              "QUICK_SLEEP_DIVISOR=10", SEEDWELL};

// The first `n` of `all`, or all of them when there are fewer.
template <typename T>
std::vector<T> first(const std::vector<T>& all, std::size_t n) {
  return std::vector<T>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())));
}

// The credit of every record the host's /dev/random took; each must have
// buf_size 512.
std::vector<int> injected(const SandboxRun& run) {
  for (const auto& event : run.records("rndaddentropy")) {
    EXPECT_EQ(event["buf_size"], 512) << event.dump();
  }
  return run.credits();
}
constexpr const char* kDone = "I seedwell: done populating /dev/random";
constexpr const char* kConnectText = "706970653a51656d754d6973635069706500";  // "pipe:QemuMiscPipe\0"
constexpr const char* kRequestLength = "0f000000";
constexpr const char* kRequestText = "6765745f72616e646f6d3d35313200";  // "get_random=512\0"

TEST(SeedwellSandbox, WithoutTheServiceOnePassThenExitStatusOne) {
  for (const char* option : {"--pipe=none", "--pipe-open-error=EACCES", "--refuse=QemuMiscPipe"}) {
    SandboxRun run({option}, kSeedwell);
    EXPECT_EQ(run.wait_exit(10), 1) << option;
    EXPECT_THAT(run.log(), ElementsAre("E seedwell: failed to open QemuMiscPipe", kDone,
                                       "E seedwell: cannot open QemuMiscPipe, exiting"))
        << option;
    EXPECT_THAT(injected(run), ElementsAre(0)) << option;
  }
}

TEST(SeedwellSandbox, PassesSendExactRequestsAndKeepTheirDescriptors) {
  SandboxRun run({}, kSeedwellQuick);
  // Counted once a pass has closed /dev/random (the host sees the release
  // only after the descriptor has left the table), while the daemon sleeps.
  ASSERT_TRUE(run.wait_for("random-close", 1, 5));
  const int first_count = harness::open_descriptors(run.guest_pid());
  ASSERT_TRUE(run.wait_for("random-close", 3, 15));
  EXPECT_EQ(harness::open_descriptors(run.guest_pid()), first_count);
  EXPECT_GT(first_count, 0);
  run.stop();

  const auto opens = run.records("open");
  ASSERT_THAT(opens, SizeIs(1)) << "one connect only";
  EXPECT_EQ(opens[0], Event({{"kind", "open"}, {"channel", 1}, {"device", "pipe"}}));
  std::vector<std::string> writes;
  for (const auto& event : run.records("write", {{"channel", 1}})) {
    writes.push_back(event["hex"]);
  }
  // The connect text, then two writes a pass, however many passes there were.
  ASSERT_GE(writes.size(), 7U);
  EXPECT_EQ(writes[0], kConnectText);
  for (std::size_t i = 1; i + 1 < writes.size(); i += 2) {
    EXPECT_EQ(writes[i], kRequestLength);
    EXPECT_EQ(writes[i + 1], kRequestText);
  }
  std::vector<std::string> reads;
  for (const auto& event : run.records("read", {{"channel", 1}})) {
    reads.push_back(event["size"].dump() + " gave " + event["gave"].dump());
  }
  EXPECT_THAT(first(reads, 6),
              ElementsAre("4 gave 4", "512 gave 512", "4 gave 4", "512 gave 512", "4 gave 4", "512 gave 512"));
  EXPECT_THAT(injected(run), Each(4096));
  EXPECT_THAT(run.log(), ElementsAre(kDone, kDone, kDone));
}

TEST(SeedwellSandbox, FallbackDeviceIsUsedWhenTheFirstIsAbsent) {
  SandboxRun run({"--pipe=brindle"}, kSeedwell);
  ASSERT_TRUE(run.wait_for("rndaddentropy", 1, 5));
  EXPECT_THAT(run.records("connect"),
              ElementsAre(Event({{"kind", "connect"}, {"channel", 1}, {"service", "QemuMiscPipe"}})));
  EXPECT_THAT(injected(run), ElementsAre(4096));
}

TEST(SeedwellSandbox, BootPhaseEndsWhenBootCompletedIsSet) {
  SandboxRun run({}, kSeedwell);
  // Passes at 0 s and 5 s; the property is set before the pass at 10 s reads it.
  ASSERT_TRUE(run.wait_for("rndaddentropy", 2, 8));
  run.setprop("sys.boot_completed", "1");
  ASSERT_TRUE(run.wait_for("rndaddentropy", 3, 8));
  // In the boot phase a fourth pass would come at 15 s; the steady phase waits 60 s.
  EXPECT_FALSE(run.wait_for("rndaddentropy", 4, 7.5));
  EXPECT_THAT(run.log(), ElementsAre(kDone, kDone, kDone));
}

TEST(SeedwellSandbox, LongestPropertyValueTheLibraryWritesFitsTheDaemonsBuffer) {
  // 91 characters, the most the platform's library hands back: it writes
  // them and the zero into seedwell's buffer (a smaller buffer is a stack
  // overflow, which the sanitizer build of this test reports).
  const std::string value = "1" + std::string(90, 'x');
  SandboxRun run({}, {"/usr/bin/env", std::string("LD_PRELOAD=") + QUICK_SLEEP, SEEDWELL}, 30, {},
                 [&](const std::string& platform) {
                   fs::create_directories(platform + "/property");
                   std::ofstream(platform + "/property/sys.boot_completed") << value;
                 });
  ASSERT_TRUE(run.wait_for("rndaddentropy", 3, 20)) << "the daemon goes on";
  EXPECT_EQ(run.wait_exit(0.5), -1) << "and is still running";
  EXPECT_THAT(run.log(), Each(kDone));
}

TEST(SeedwellSandbox, RandomDeviceProblemsAreLoggedAndTheScheduleGoesOn) {
  struct Case {
    const char* option;
    const char* line;
    std::size_t injections;
  };
  const std::vector<Case> cases{{"--random=symlink", "E seedwell: failed to open /dev/random", 0},
                                {"--random=none", "E seedwell: failed to open /dev/random", 0},
                                {"--rndaddentropy-error=EPERM", "E seedwell: RNDADDENTROPY error", 2},
                                {"--random-open-eintr=3", kDone, 2}};
  // The cases run side by side: each waits for the daemon's 5-second interval.
  std::vector<std::unique_ptr<SandboxRun>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::make_unique<SandboxRun>(std::vector<std::string>{c.option}, kSeedwell));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SandboxRun& run = *runs[i];
    ASSERT_TRUE(run.wait_for("request", 2, 8)) << c.option;
    ASSERT_TRUE(run.wait_for("write", 1, 1, {{"channel", 1}, {"call", 5}})) << c.option;
    usleep(300'000);
    EXPECT_THAT(run.log(), ElementsAre(c.line, c.line)) << c.option;
    EXPECT_THAT(run.records("rndaddentropy"), SizeIs(c.injections)) << c.option;
    EXPECT_EQ(run.records("random-open").size(), run.records("random-close").size()) << c.option;
  }
}

TEST(SeedwellSandbox, KernelDeviceTakesTheRecordWhenRunAsRoot) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "RNDADDENTROPY on the kernel's device needs root";
  }
  SandboxRun run({"--random=kernel"}, kSeedwell);
  ASSERT_TRUE(run.wait_for("request", 1, 5));
  usleep(300'000);
  EXPECT_THAT(run.log(), ElementsAre(kDone));
}

TEST(SeedwellSandbox, MisbehavingHostNeverStopsTheSchedule) {
  struct Case {
    std::vector<std::string> options;
    std::vector<int> credits;  // of the first two passes
  };
  const int full = 4096;
  const int none = 0;
  const std::vector<Case> cases{
      {{"--misc-reply=1:close"}, {none, none}},
      {{"--misc-reply=1:cut=100"}, {none, none}},
      {{"--misc-reply=1:cut=2"}, {none, none}},
      {{"--misc-reply=1:len=10"}, {80, full}},
      {{"--misc-reply=1:len=0"}, {none, full}},
      {{"--misc-reply=1:len=4000"}, {full, full}},
      {{"--fault=w@2:eintr*5", "--fault=r@1:eintr*4", "--fault=r@2:short=3"}, {full, full}},
      {{"--fault=w@2:zero*3", "--fault=w@3:short=1", "--fault=r@2:short=100"}, {full, full}},
      // The failed length read leaves the stream out of frame; later
      // passes still take whole reads of host bytes.
      {{"--fault=r@1:error=EIO"}, {none, full}},
  };
  std::vector<std::unique_ptr<SandboxRun>> runs;
  for (const auto& c : cases) {
    runs.push_back(std::make_unique<SandboxRun>(c.options, kSeedwellQuick));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SandboxRun& run = *runs[i];
    const std::string name = ::testing::PrintToString(c.options);
    ASSERT_TRUE(run.wait_for("rndaddentropy", 2, 8)) << name;
    EXPECT_THAT(first(injected(run), 2), ElementsAre(c.credits[0], c.credits[1])) << name;
    EXPECT_THAT(run.log(), Each(kDone)) << name;
    EXPECT_THAT(run.records("open"), SizeIs(1)) << name;
  }
}

TEST(SeedwellSandbox, HostThatNeverAnswersHoldsThePassUntilTheSandboxEndsIt) {
  // The window opens once the request has crossed (a loaded machine may
  // take seconds to start seedwell), and lasts three times the longest
  // wait seedwell bounds itself (a second, for a request that did not go
  // out whole): no record may come in it.
  SandboxRun run({"--misc-reply=*:silent"}, kSeedwell, 120);
  ASSERT_TRUE(run.wait_for("request", 1, 120)) << run.error_output();
  EXPECT_FALSE(run.wait_for("rndaddentropy", 1, 3));
  // A status other than the stop's says the guest ended first, and how.
  EXPECT_EQ(run.stop(), 124) << run.error_output() << "\n" << nlohmann::json(run.records("guest-exit")).dump();
  EXPECT_THAT(run.records("request"), SizeIs(1));
  EXPECT_THAT(run.records("rndaddentropy"), SizeIs(0));
  EXPECT_THAT(run.records("guest-exit"), SizeIs(1)) << "the pass held until the sandbox ended it";
}

// The payload of each reply the host sent on channel 1, in hex, in order.
std::vector<std::string> replies(const SandboxRun& run) {
  std::vector<std::string> payloads;
  for (const auto& event : run.records("reply", {{"channel", 1}})) {
    if (event.contains("hex")) {
      payloads.push_back(event["hex"]);
    }
  }
  return payloads;
}

std::string zeros_hex(std::size_t bytes) { return std::string(2 * bytes, '0'); }

// The record's data when nothing, or only `arrived` bytes, came from the host.
std::string filler_after(const std::string& arrived_hex) {
  const std::size_t arrived = arrived_hex.size() / 2;
  const std::string filler = harness::hex(std::string(kFiller, sizeof(kFiller)));
  const std::string rest = arrived < sizeof(kFiller) ? filler.substr(2 * arrived) : "";
  return arrived_hex + rest + zeros_hex(512 - arrived - rest.size() / 2);
}

// Every record that reached the kernel, with its 512 data bytes, against
// what the host sent: whole replies are credited and laid in byte for byte,
// in frame, and whatever failed is injected uncredited.
TEST(SeedwellSandbox, RecordsThatReachTheKernelHoldTheHostsLatestReply) {
  struct Expected {
    int credit;
    std::string data_hex;
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // What pass `i` (from 0) hands the kernel, given the host's replies.
    std::function<Expected(std::size_t, const std::vector<std::string>&)> pass;
    std::vector<std::string> log;  // lines before each "done populating", by pass; empty for none
  };
  auto whole = [](std::size_t i, const std::vector<std::string>& r) { return Expected{4096, r.at(i)}; };
  const std::vector<Case> cases{
      {"healthy", {}, whole, {}},
      {"reply cut after 100 bytes, channel ended",
       {"--misc-reply=1:cut=100"},
       [](std::size_t i, const std::vector<std::string>& r) {
         return Expected{0, filler_after(i == 0 ? r.at(0) : "")};
       },
       {}},
      {"payload read failed",
       {"--fault=r@2:error=EIO"},
       [&](std::size_t i, const std::vector<std::string>& r) {
         return i == 0 ? Expected{0, filler_after("")} : whole(i, r);
       },
       {}},
      {"length read failed",
       {"--fault=r@1:error=EIO"},
       [&](std::size_t i, const std::vector<std::string>& r) {
         // The payload read asks for the 15 of the request: the reply's
         // length word and 11 of its bytes.
         return i == 0 ? Expected{0, filler_after("00020000" + r.at(0).substr(0, 22))} : whole(i, r);
       },
       {}},
      // The record's 512 bytes came whole before the tail stopped: credited.
      {"over-long tail announced, then silence",
       {"--misc-reply=1:len=60000,stall=600"},
       [&](std::size_t i, const std::vector<std::string>& r) {
         return i == 0 ? Expected{4096, r.at(0).substr(0, 1024)} : whole(i, r);
       },
       {}},
      {"constant bytes",
       {"--misc-reply=*:fill=00"},
       [](std::size_t /*i*/, const std::vector<std::string>& /*r*/) {
         return Expected{0, zeros_hex(512)};
       },
       {"E seedwell: random bytes from QemuMiscPipe failed the health tests, not credited"}},
  };
  const harness::TempDir traces;
  ASSERT_FALSE(traces.path.empty());
  std::vector<std::unique_ptr<SandboxRun>> runs;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    std::vector<std::string> options{"--stop-signal=TERM"};
    options.insert(options.end(), cases[k].options.begin(), cases[k].options.end());
    runs.push_back(std::make_unique<SandboxRun>(
        options, harness::traced(traces.path + "/" + std::to_string(k), SEEDWELL, {"LD_PRELOAD=" QUICK_SLEEP}), 30));
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SandboxRun& run = *runs[k];
    ASSERT_TRUE(run.wait_for("rndaddentropy", 6, 20)) << c.name;
    run.stop();
    const auto records = harness::traced_records(traces.path + "/" + std::to_string(k));
    const auto sent = replies(run);
    ASSERT_GE(records.size(), 6U) << c.name;
    for (std::size_t i = 0; i < 6; ++i) {
      const Expected expected = c.pass(i, sent);
      EXPECT_EQ(records[i].buf_size, 512) << c.name << ", pass " << i;
      EXPECT_EQ(records[i].entropy_count, expected.credit) << c.name << ", pass " << i;
      EXPECT_EQ(records[i].data_hex, expected.data_hex) << c.name << ", pass " << i;
    }
    const std::string trace = traces.path + "/" + std::to_string(k);
    EXPECT_THAT(harness::traced_opens(trace, "/dev/qemu_pipe"), ElementsAre(::testing::StartsWith("O_RDWR = ")))
        << c.name << ": blocking, kept across exec";
    EXPECT_THAT(harness::traced_opens(trace, "/dev/random"),
                Each(::testing::MatchesRegex("O_WRONLY\\|O_NOFOLLOW\\|O_CLOEXEC = [0-9]+")))
        << c.name;
    std::vector<std::string> pass_log(c.log);
    pass_log.emplace_back(kDone);
    const auto log = run.log();
    for (std::size_t i = 0; i + pass_log.size() <= log.size() && i < 6 * pass_log.size(); i += pass_log.size()) {
      EXPECT_EQ(std::vector(log.begin() + static_cast<long>(i), log.begin() + static_cast<long>(i + pass_log.size())),
                pass_log)
          << c.name;
    }
  }
}

TEST(SeedwellSandbox, StartedWithoutStandardInputItHoldsItsChannelOnDescriptorZero) {
  const std::string preload = std::string("LD_PRELOAD=") + QUICK_SLEEP;
  SandboxRun run({}, {"/bin/sh", "-c", "exec 0<&- \"$0\" \"$@\"", "/usr/bin/env", preload, SEEDWELL});
  ASSERT_TRUE(run.wait_for("rndaddentropy", 3, 10)) << "the daemon goes on";
  // The same file by identity, not by the path the kernel shows, which in a
  // chroot is the path from outside it.
  const std::string guest = "/proc/" + std::to_string(run.guest_pid());
  struct stat held {};
  struct stat device {};
  ASSERT_EQ(stat((guest + "/fd/0").c_str(), &held), 0);
  ASSERT_EQ(stat((guest + "/root/dev/qemu_pipe").c_str(), &device), 0);
  EXPECT_EQ(held.st_dev, device.st_dev);
  EXPECT_EQ(held.st_ino, device.st_ino);
  run.stop();
  EXPECT_THAT(run.records("open"), ElementsAre(Event({{"kind", "open"}, {"channel", 1}, {"device", "pipe"}})));
  const auto credits = injected(run);
  ASSERT_GE(credits.size(), 3U);
  EXPECT_THAT(std::vector(credits.begin(), credits.begin() + 3), Each(4096));
  EXPECT_THAT(run.log(), Each(kDone));
}

}  // namespace
