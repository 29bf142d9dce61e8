// The qemud relay's end: what a client had written before the relay stopped
// is in the record, not lost because the run ended first.

#include "host/simulator/qemud_relay.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/simulator/event_log.h"
#include "host/simulator/unix_socket.h"
#include "tools/full_transfer.h"

using ::testing::ElementsAre;

namespace {

const std::string kWake = "power:screen_state:wake";
const std::string kStandby = "power:screen_state:standby";

struct Dir {
  Dir() {
    char name[] = "/tmp/orvane-relay-test.XXXXXX";
    path = mkdtemp(name) != nullptr ? name : "";
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The command texts in a record.
std::vector<std::string> commands(const std::string& record) {
  std::vector<std::string> texts;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("kind", "") == "command") {
      texts.push_back(event.value("text", ""));
    }
  }
  return texts;
}

std::string frame(const std::string& text) {
  char length[5];
  (void)std::snprintf(length, sizeof(length), "%04zx", text.size());
  return length + text;
}

TEST(QemudRelay, TakesWhatTheClientWroteBeforeItStopped) {
  // The split answer holds the relay's thread for 100 ms between its two
  // bytes; the commands are written and the relay stopped meanwhile, so the
  // relay sees that it is stopping before it has read a byte of them.
  Dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string record = dir.path + "/events";
  {
    emuhost::EventLog events(open(record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    emuhost::HostConfig config;
    config.qemud = emuhost::QemudAnswer::Split;
    emuhost::EmulatorHost host(config, events);
    emuhost::QemudRelay relay(host, dir.path + "/qemud");
    ASSERT_EQ(relay.start(), "");
    const int client = emuhost::connect_unix(dir.path + "/qemud");
    ASSERT_GE(client, 0);
    ASSERT_EQ(tools::send_whole(client, "hw-control", 10), 10U);
    char first = 0;
    ASSERT_EQ(recv(client, &first, 1, 0), 1);
    ASSERT_EQ(first, 'O');
    const std::string both = frame(kWake) + frame(kStandby);
    ASSERT_EQ(tools::send_whole(client, both.data(), both.size()), both.size());
    relay.stop();
    (void)close(client);
  }
  EXPECT_THAT(commands(record), ElementsAre(kWake, kStandby));
}

}  // namespace
