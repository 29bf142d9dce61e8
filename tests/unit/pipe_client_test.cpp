/*
 * Checks how a pipe client opens its device, sends the connect text and moves exact byte counts,
 * with a scripted fake in place of the system. A test first scripts what opens, writes or reads
 * will give, then calls the client, and last compares the result with the fake's call log and the
 * bytes it collected. Scripts and log live outside the test object, so they are reset before each
 * test, and again for each case of a loop, or one case's calls would show up in the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "pipe/pipe.h"
#include "tests/fakes/fake_system.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The number also stands inside the expected log lines, such as "write 7 18", so the two must
// change together.
constexpr int kPipeFd = 7;

class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(PipeClient, EmptyServiceNameGivesEinvalAndOpensNothing) {
  // Cleared first, so that EINVAL can only come from the call below.
  errno = 0;
  EXPECT_EQ(pipe_service_connect(""), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_THAT(fake::calls(), IsEmpty());
}

TEST_F(PipeClient, ConnectWritesPipePrefixNameAndOneZeroByte) {
  fake::script_open("/dev/qemu_pipe", {kPipeFd});
  EXPECT_EQ(pipe_service_connect("QemuMiscPipe"), kPipeFd);
  // The prefix has 5 characters, the name 12, and the zero byte makes 18. The explicit length
  // matters: without it the string would end before that zero.
  EXPECT_EQ(fake::written(kPipeFd), std::string("pipe:QemuMiscPipe\0", 18));
  // Nothing is read at connect time.
  EXPECT_THAT(fake::calls(), ElementsAre("open /dev/qemu_pipe", "write 7 18"));
}

TEST_F(PipeClient, OnlyEnoentOnTheFirstDeviceLeadsToTheSecond) {
  struct Case {
    int first_error;
    std::vector<std::string> opens;
    int result;
  };
  const std::array cases{
      Case{ENOENT, {"open /dev/qemu_pipe", "open /dev/brindle_pipe"}, kPipeFd},
      Case{EACCES, {"open /dev/qemu_pipe"}, -1},
      Case{ENXIO, {"open /dev/qemu_pipe"}, -1},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::script_open("/dev/qemu_pipe", {}, -c.first_error);
    // The second device would open in every case, so a wrong fallback shows both as descriptor 7
    // and as an extra open.
    fake::script_open("/dev/brindle_pipe", {kPipeFd});
    EXPECT_EQ(pipe_service_connect("svc"), c.result) << c.first_error;
    EXPECT_EQ(fake::calls_starting("open"), c.opens) << c.first_error;
  }
}

TEST_F(PipeClient, InterruptedOpensAreRepeatedOnTheSamePath) {
  // Three interruptions and then ENOENT make four opens of the first path; only the ENOENT moves
  // on to the second, which is opened three times.
  fake::script_open("/dev/qemu_pipe", {-EINTR, -EINTR, -EINTR, -ENOENT});
  fake::script_open("/dev/brindle_pipe", {-EINTR, -EINTR, kPipeFd});
  EXPECT_EQ(pipe_service_connect("svc"), kPipeFd);
  EXPECT_THAT(fake::calls_starting("open"),
              ElementsAre("open /dev/qemu_pipe", "open /dev/qemu_pipe", "open /dev/qemu_pipe", "open /dev/qemu_pipe",
                          "open /dev/brindle_pipe", "open /dev/brindle_pipe", "open /dev/brindle_pipe"));
}

TEST_F(PipeClient, UnsentConnectTextClosesTheDescriptor) {
  fake::script_open("/dev/qemu_pipe", {kPipeFd});
  // The text "pipe:svc" and its zero byte are 9 bytes. Five are taken, the next write offers the
  // other 4 and fails, and the descriptor must be closed because the caller gets only -1.
  fake::script_writes(kPipeFd, {fake::take(5), fake::error(EPIPE)});
  EXPECT_EQ(pipe_service_connect("svc"), -1);
  EXPECT_THAT(fake::calls(), ElementsAre("open /dev/qemu_pipe", "write 7 9", "write 7 4", "close 7"));
}

TEST_F(PipeClient, LongServiceNameIsCutTo255CharactersOfConnectText) {
  // 250 characters make a text of exactly 255; from 251 on it is cut. The
  // cases at the boundary are where a cut test off by one writes 257 bytes,
  // one from beyond the 256-byte buffer.
  for (const std::size_t length : {249U, 250U, 251U, 252U, 300U}) {
    fake::reset();
    fake::script_open("/dev/qemu_pipe", {kPipeFd});
    const std::string name(length, 'n');
    EXPECT_EQ(pipe_service_connect(name.c_str()), kPipeFd) << length;
    // The zero byte survives the cut: a name of 249 gives 255 bytes in all, and names of 250 and
    // more give 256.
    EXPECT_EQ(fake::written(kPipeFd),
              "pipe:" + std::string(std::min<std::size_t>(length, 250), 'n') + std::string(1, '\0'))
        << length;
  }
}

TEST_F(PipeClient, TransfersOfZeroBytesMakeNoSystemCall) {
  char buf[1] = {'x'};
  EXPECT_TRUE(write_all(kPipeFd, buf, 0));
  EXPECT_TRUE(read_all(kPipeFd, buf, 0));
  EXPECT_THAT(fake::calls(), IsEmpty());
}

TEST_F(PipeClient, WriteContinuesAfterShortZeroAndInterruptedWrites) {
  // The bytes left to write go 10, 7, 7, 7, 5: neither a zero count nor EINTR moves the position.
  // Once the script is used up, the fifth write takes all that remains.
  fake::script_writes(kPipeFd, {fake::take(3), fake::take(0), fake::error(EINTR), fake::take(2)});
  EXPECT_TRUE(write_all(kPipeFd, "0123456789", 10));
  EXPECT_EQ(fake::written(kPipeFd), "0123456789");
  EXPECT_THAT(fake::calls(), ElementsAre("write 7 10", "write 7 7", "write 7 7", "write 7 7", "write 7 5"));
}

TEST_F(PipeClient, WriteFailsOnAnErrorOtherThanEintr) {
  // Four bytes are already out when EIO comes, and the result is still false; the count of two
  // calls shows that the error is not retried.
  fake::script_writes(kPipeFd, {fake::take(4), fake::error(EIO)});
  EXPECT_FALSE(write_all(kPipeFd, "0123456789", 10));
  EXPECT_EQ(fake::calls().size(), 2U);
}

TEST_F(PipeClient, WriteGivesUpOnADeviceThatKeepsTakingNothing) {
  // Far more zero counts than the limit of 16 calls, because a script that ran out would let the
  // write succeed.
  fake::script_writes(kPipeFd, std::vector<fake::Step>(100, fake::take(0)));
  EXPECT_FALSE(write_all(kPipeFd, "abc", 3));
  EXPECT_EQ(fake::calls().size(), 16U);
}

TEST_F(PipeClient, ZeroWriteCountResetsAfterProgress) {
  // Fifteen zero counts are one short of giving up. The 30 in all would pass the limit if the byte
  // taken between them did not restart the count; the 32nd write then takes "b".
  std::vector<fake::Step> steps(15, fake::take(0));
  steps.push_back(fake::take(1));
  steps.insert(steps.end(), 15, fake::take(0));
  fake::script_writes(kPipeFd, steps);
  EXPECT_TRUE(write_all(kPipeFd, "ab", 2));
  EXPECT_EQ(fake::written(kPipeFd), "ab");
}

TEST_F(PipeClient, ReadGathersPiecesAndRepeatsInterruptedReads) {
  // The last piece holds 10 bytes while only 7 are still wanted, so "xyz" must stay out of the
  // buffer.
  fake::script_reads(kPipeFd, {fake::bytes("012"), fake::error(EINTR), fake::bytes("3456789xyz")});
  std::array<char, 10> buf{};
  EXPECT_TRUE(read_all(kPipeFd, buf.data(), 10));
  EXPECT_EQ(std::string(buf.data(), 10), "0123456789");
  EXPECT_THAT(fake::calls(), ElementsAre("read 7 10", "read 7 7", "read 7 7"));
}

TEST_F(PipeClient, ReadThatMeetsEndOfStreamKeepsArrivedBytesAndLeavesTheRest) {
  for (const auto& last : {fake::end_of_stream(), fake::error(EIO)}) {
    fake::reset();
    fake::script_reads(kPipeFd, {fake::bytes("abc"), last});
    std::array<char, 8> buf;
    // The dots make untouched bytes visible: 3 of the 6 requested never arrive, and the last 2 lie
    // beyond the request.
    buf.fill('.');
    EXPECT_FALSE(read_all(kPipeFd, buf.data(), 6));
    EXPECT_EQ(std::string(buf.data(), buf.size()), "abc.....");
  }
}

}  // namespace
