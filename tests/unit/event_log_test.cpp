// The event record's one writer: its limit, the one cut event and the count
// of what the limit left out, and the cut of over-long fields.

#include "host/simulator/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// The record written to a file of the test's own, as parsed events.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = std::tmpfile(); }
  void TearDown() override { (void)std::fclose(file_); }
  int fd() const { return dup(fileno(file_)); }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> parsed;
    std::rewind(file_);
    char line[65536];
    while (std::fgets(line, sizeof(line), file_) != nullptr) {
      parsed.push_back(nlohmann::json::parse(line));
    }
    return parsed;
  }

 private:
  std::FILE* file_ = nullptr;
};

TEST_F(EventLogTest, PastItsLimitTheRecordIsCutOnceAndCountsEveryEventLeftOut) {
  {
    emuhost::EventLog log(fd());
    const std::string line = R"({"kind":"tick","n":0})"
                             "\n";
    // Room for exactly three events.
    log.set_limit(std::uint64_t{3} * line.size());
    for (int n = 0; n < 10; ++n) {
      log.add(emuhost::Event("tick").with("n", n % 10));
    }
    log.add_last(emuhost::Event("sandbox-end").with("status", 0));
  }
  const std::vector<nlohmann::json> written = events();
  ASSERT_EQ(written.size(), 5U);
  EXPECT_EQ(written[2]["n"], 2);
  EXPECT_EQ(written[3]["kind"], "record-cut");
  EXPECT_EQ(written[4]["kind"], "sandbox-end");
  EXPECT_EQ(written[4]["left_out"], 7) << "the event that met the limit, and every one after";
}

TEST_F(EventLogTest, FieldsAreCutAtTheirBoundAndNotBefore) {
  {
    emuhost::EventLog log(fd());
    log.add(emuhost::Event("at").with("text", std::string(emuhost::kMaxField, 'a')));
    log.add(emuhost::Event("past").with("text", std::string(emuhost::kMaxField + 1, 'a')));
  }
  const std::vector<nlohmann::json> written = events();
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[0]["text"].get<std::string>().size(), emuhost::kMaxField);
  EXPECT_FALSE(written[0].contains("truncated"));
  EXPECT_EQ(written[1]["text"].get<std::string>().size(), emuhost::kMaxField);
  EXPECT_EQ(written[1]["truncated"], 1);
}

}  // namespace
