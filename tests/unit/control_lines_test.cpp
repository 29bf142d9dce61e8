// The control channel's lines on a clock of the test's own: each whole
// within 5 s of its first byte, the next one's time starting after the
// newline, and the bytes held bounded, newline or not.

#include "host/sandbox/control_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using sandbox::ControlLines;
using sandbox::kMaxControlLine;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const ControlLines::Clock::time_point t0{};

TEST(ControlLines, ALineMustBeWholeWithinFiveSecondsOfItsFirstByte) {
  ControlLines lines;
  std::vector<std::string> whole;
  ASSERT_TRUE(lines.take("case A", t0, whole));
  EXPECT_FALSE(lines.late(t0 + milliseconds(4999)));
  EXPECT_TRUE(lines.late(t0 + milliseconds(5000)));
  // Bytes that come later do not move its start.
  ASSERT_TRUE(lines.take("\t--fault", t0 + milliseconds(3000), whole));
  EXPECT_TRUE(lines.late(t0 + milliseconds(5000)));
  EXPECT_THAT(whole, IsEmpty());
}

TEST(ControlLines, TheLineAfterAWholeOneStartsWhenTheNewlineCame) {
  ControlLines lines;
  std::vector<std::string> whole;
  ASSERT_TRUE(lines.take("case A", t0, whole));
  ASSERT_TRUE(lines.take("\nca", t0 + milliseconds(4000), whole));
  EXPECT_THAT(whole, ElementsAre("case A"));
  EXPECT_FALSE(lines.late(t0 + milliseconds(8999))) << "the second line's 5 s began at 4 s";
  EXPECT_TRUE(lines.late(t0 + milliseconds(9000)));
  // And one that is whole leaves nothing to be late.
  ASSERT_TRUE(lines.take("se B\n", t0 + milliseconds(8000), whole));
  EXPECT_THAT(whole, ElementsAre("case A", "case B"));
  EXPECT_FALSE(lines.begun());
  EXPECT_FALSE(lines.late(t0 + milliseconds(60000)));
}

TEST(ControlLines, TheBytesHeldAreBoundedAtTheBoundAndOnePastNewlineOrNot) {
  for (const bool newline : {false, true}) {
    SCOPED_TRACE(newline ? "with its newline" : "without a newline");
    const std::string at(kMaxControlLine, 'x');
    ControlLines fits;
    std::vector<std::string> whole;
    EXPECT_TRUE(fits.take(at + (newline ? "\n" : ""), t0, whole));
    ControlLines past;
    EXPECT_FALSE(past.take(at + "x" + (newline ? "\n" : ""), t0, whole));
  }
}

}  // namespace
