/*
 * Runs the power module against a scripted fake system and compares the exact calls, bytes and log
 * lines that come out. Tests script what open, the socket, reads and writes will give, call the
 * module, and then read the record back from the fake. power_qemu_init and
 * power_qemu_set_interactive meet in s_hw_control_fd: the first stores a channel there, or -1, and
 * the second writes to whatever it holds. That variable and the fake outlive a test, so both are
 * put back before the next one.
 */
#include "power/power_module.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "power/hw_control.h"
#include "power/screen_state.h"
#include "tests/fakes/fake_system.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The two numbers differ so that a recorded call tells its path: "write 6" went to the pipe,
// "write 8" to the socket.
constexpr int kPipeFd = 6;
constexpr int kSocketFd = 8;
constexpr const char* kConnectError = "Error connecting to qemud hw-control service\n";
constexpr const char* kSendError = "Error sending power command to qemud hw-control service\n";

// Returns the texts alone, but checks the priority and tag of each line on the way, so a test that
// compares messages covers those as well.
std::vector<std::string> messages() {
  std::vector<std::string> lines;
  for (const auto& line : fake::log()) {
    EXPECT_EQ(line.priority, 6);
    EXPECT_EQ(line.tag, "emulator PowerHAL");
    lines.push_back(line.message);
  }
  return lines;
}

class PowerModule : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // No channel, the state before init. Tests that skip init set the descriptor themselves.
    s_hw_control_fd = -1;
  }
  // No pipe device, and the qemud socket connects.
  static void socket_path() { fake::script_socket(kSocketFd); }
};

TEST_F(PowerModule, PipeDeviceGivesTheChannelWithoutSocketOrRead) {
  fake::script_open("/dev/qemu_pipe", {kPipeFd});
  power_qemu_init(nullptr);
  EXPECT_EQ(s_hw_control_fd, kPipeFd);
  // The length is given because the NUL is sent too: 21 characters and the NUL make 22. Built from
  // the literal alone, the string would stop before it.
  EXPECT_EQ(fake::written(kPipeFd), std::string("pipe:qemud:hw-control\0", 22));
  EXPECT_THAT(fake::calls(), ElementsAre("open /dev/qemu_pipe", "write 6 22"));
  EXPECT_THAT(fake::log(), IsEmpty());
}

TEST_F(PowerModule, PipeChannelOnDescriptorZeroIsKeptAndUsed) {
  fake::script_open("/dev/qemu_pipe", {0});
  power_qemu_init(nullptr);
  power_qemu_set_interactive(nullptr, 1);
  EXPECT_EQ(s_hw_control_fd, 0);
  EXPECT_THAT(fake::open_flags("/dev/qemu_pipe"), ElementsAre(O_RDWR)) << "blocking, and kept across exec";
  EXPECT_THAT(fake::calls_starting("socket"), IsEmpty()) << "the socket is not contacted";
  // The service name and the first command follow each other on one descriptor. 0017 is
  // hexadecimal for the 23 bytes of the command.
  EXPECT_EQ(fake::written(0), std::string("pipe:qemud:hw-control\0", 22) + "0017power:screen_state:wake");
  EXPECT_THAT(fake::log(), IsEmpty());
}

TEST_F(PowerModule, SocketOnDescriptorZeroIsKeptAndUsed) {
  // Started without standard input and without a pipe device, the module's
  // socket can be descriptor 0: a descriptor, not a failure.
  fake::script_socket(0);
  fake::script_reads(0, {fake::bytes("OK")});
  power_qemu_init(nullptr);
  power_qemu_set_interactive(nullptr, 0);
  EXPECT_EQ(s_hw_control_fd, 0);
  // On the socket the name goes out bare, with neither length nor NUL. The command keeps its
  // header: 001a is 26.
  EXPECT_EQ(fake::written(0), "hw-control001apower:screen_state:standby");
  EXPECT_THAT(fake::calls_starting("close"), IsEmpty());
  EXPECT_THAT(fake::log(), IsEmpty());
}

TEST_F(PowerModule, SocketPathSendsTheBareNameAndReadsTwoBytes) {
  socket_path();
  // The reply comes in pieces, with an interruption between. After "O" one byte is still wanted,
  // so the reads ask for 2, 1 and 1, and " and more" is left in the stream.
  fake::script_reads(kSocketFd, {fake::bytes("O"), fake::error(EINTR), fake::bytes("K and more")});
  // The interrupted write is repeated whole, 10 bytes; after 4 are taken the remaining 6 follow.
  fake::script_writes(kSocketFd, {fake::error(EINTR), fake::take(4)});
  power_qemu_init(nullptr);
  EXPECT_EQ(s_hw_control_fd, kSocketFd);
  EXPECT_EQ(fake::written(kSocketFd), "hw-control");
  EXPECT_THAT(fake::calls(),
              ElementsAre("open /dev/qemu_pipe", "open /dev/brindle_pipe", "socket_local_client qemud 1 1",
                          "write 8 10", "write 8 10", "write 8 6", "read 8 2", "read 8 1", "read 8 1"));
  EXPECT_THAT(fake::log(), IsEmpty());
}

TEST_F(PowerModule, RefusedHandshakesCloseTheSocketAndLogOnce) {
  struct Case {
    const char* name;
    std::vector<fake::Step> reads;
    std::vector<fake::Step> writes;
  };
  const std::vector<Case> cases{
      {"lower case", {fake::bytes("ok")}, {}},
      {"reversed", {fake::bytes("KO")}, {}},
      // Each of the two bytes counts: one of them right is not enough.
      {"second byte wrong", {fake::bytes("OX")}, {}},
      {"first byte wrong", {fake::bytes("xK")}, {}},
      {"second byte lower case", {fake::bytes("Ok")}, {}},
      {"first byte lower case", {fake::bytes("oK")}, {}},
      {"one byte then the end", {fake::bytes("O"), fake::end_of_stream()}, {}},
      {"nothing", {}, {}},
      {"read error", {fake::error(ECONNRESET)}, {}},
      {"name not sent", {fake::bytes("OK")}, {fake::error(EPIPE)}},
  };
  for (const auto& c : cases) {
    fake::reset();
    // A value that is neither the socket nor -1, so the -1 below must have been stored by this
    // init.
    s_hw_control_fd = 3;
    // Scripted after the reset, which would otherwise wipe it.
    socket_path();
    fake::script_reads(kSocketFd, c.reads);
    fake::script_writes(kSocketFd, c.writes);
    power_qemu_init(nullptr);
    EXPECT_EQ(s_hw_control_fd, -1) << c.name;
    EXPECT_THAT(fake::calls_starting("close"), ElementsAre("close 8")) << c.name;
    EXPECT_THAT(messages(), ElementsAre(kConnectError)) << c.name;
  }
}

TEST_F(PowerModule, NoSocketMeansNothingToClose) {
  fake::script_socket(-1);
  power_qemu_init(nullptr);
  EXPECT_EQ(s_hw_control_fd, -1);
  // The failed socket's -1 is not passed to close.
  EXPECT_THAT(fake::calls_starting("close"), IsEmpty());
  EXPECT_THAT(messages(), ElementsAre(kConnectError));
}

TEST_F(PowerModule, SecondInitReplacesTheFirstWithoutClosingIt) {
  fake::script_open("/dev/qemu_pipe", {kPipeFd, kPipeFd + 1});
  power_qemu_init(nullptr);
  power_qemu_init(nullptr);
  // The later descriptor wins, and the earlier one stays open.
  EXPECT_EQ(s_hw_control_fd, kPipeFd + 1);
  EXPECT_THAT(fake::calls_starting("close"), IsEmpty());
}

TEST_F(PowerModule, EmptyServiceNameAsksThePipeForQemudAndSendsNothingOnTheSocket) {
  fake::script_open("/dev/qemu_pipe", {kPipeFd});
  // The pipe opens but does not take the name. It is closed, and the connection goes straight on
  // to the socket without trying the other device.
  fake::script_writes(kPipeFd, {fake::error(EPIPE)});
  socket_path();
  fake::script_reads(kSocketFd, {fake::bytes("OK")});
  // The descriptor is returned to the caller. The pipe was sent "pipe:qemud:" and a NUL, 12 bytes;
  // the socket has an empty name to send, so no write comes before the read of the reply.
  EXPECT_EQ(qemud_service_connect(""), kSocketFd);
  EXPECT_THAT(fake::calls(),
              ElementsAre("open /dev/qemu_pipe", "write 6 12", "close 6", "socket_local_client qemud 1 1", "read 8 2"));
}

TEST_F(PowerModule, ScreenStatesSendWholeFramesWithLowerCaseHeaders) {
  s_hw_control_fd = kPipeFd;
  // Zero means standby and any other value wake, -1 included. The repeated 0 at the end shows that
  // an unchanged state is sent again. Whether the module argument is null makes no difference.
  for (const int flag : {1, 0, 2, -1, 0, 0}) {
    power_qemu_set_interactive(flag == 2 ? &HMI : nullptr, flag);
  }
  const std::string wake = "0017power:screen_state:wake";
  const std::string standby = "001apower:screen_state:standby";
  EXPECT_EQ(wake.size(), 27U);
  EXPECT_EQ(standby.size(), 30U);
  EXPECT_EQ(fake::written(kPipeFd), wake + standby + wake + wake + standby + standby);
  // Header and command are separate writes: 4 and 23 bytes for wake, 4 and 26 for standby.
  EXPECT_THAT(fake::calls_starting("write"),
              ElementsAre("write 6 4", "write 6 23", "write 6 4", "write 6 26", "write 6 4", "write 6 23", "write 6 4",
                          "write 6 23", "write 6 4", "write 6 26", "write 6 4", "write 6 26"));
  EXPECT_THAT(fake::log(), IsEmpty());
}

TEST_F(PowerModule, SplitAndInterruptedWritesCompleteTheHeaderFirst) {
  s_hw_control_fd = kPipeFd;
  // Three of the header's four bytes go, the last is interrupted once and then sent. Of the 23
  // command bytes 10 are taken, and the remaining 13 follow when the script has run out.
  fake::script_writes(kPipeFd, {fake::take(3), fake::error(EINTR), fake::take(1), fake::take(10)});
  power_qemu_set_interactive(nullptr, 1);
  EXPECT_EQ(fake::written(kPipeFd), "0017power:screen_state:wake");
  EXPECT_THAT(fake::calls(), ElementsAre("write 6 4", "write 6 1", "write 6 1", "write 6 23", "write 6 13"));
  EXPECT_THAT(fake::log(), IsEmpty());
}

TEST_F(PowerModule, FailedCommandsAreLoggedAndTheNextOneStartsAFreshFrame) {
  s_hw_control_fd = kPipeFd;
  fake::script_writes(kPipeFd, {fake::take(4), fake::error(EIO)});
  power_qemu_set_interactive(nullptr, 0);
  power_qemu_set_interactive(nullptr, 1);
  // The standby header was taken before its command failed, so it stays in the stream. It is not
  // sent again, and the next command begins with a header of its own.
  EXPECT_EQ(fake::written(kPipeFd), "001a0017power:screen_state:wake");
  EXPECT_THAT(messages(), ElementsAre(kSendError));
  EXPECT_EQ(s_hw_control_fd, kPipeFd);
  EXPECT_THAT(fake::calls_starting("close"), IsEmpty());
}

TEST_F(PowerModule, WithoutAChannelEachCommandLogsOnce) {
  // s_hw_control_fd is -1 before init, as after a failed one.
  fake::script_writes(-1, {fake::error(EBADF), fake::error(EBADF)});
  power_qemu_set_interactive(nullptr, 1);
  power_qemu_set_interactive(nullptr, 0);
  // The write is attempted even on -1. It fails at the header, so the command itself is not tried.
  EXPECT_THAT(fake::calls(), ElementsAre("write -1 4", "log " + std::string(kSendError), "write -1 4",
                                         "log " + std::string(kSendError)));
}

TEST_F(PowerModule, EmptyAndOverlongCommands) {
  hw_control_send(kPipeFd, "");
  // An empty command sends nothing, not even a header of zero length.
  EXPECT_THAT(fake::calls(), IsEmpty());
  // 65,535 is ffff, the most that four hexadecimal digits can say; one more would need a fifth.
  const std::string longest(65535, 'x');
  hw_control_send(kPipeFd, longest.c_str());
  EXPECT_EQ(fake::written(kPipeFd), "ffff" + longest);
  const std::string too_long(65536, 'x');
  hw_control_send(kPipeFd, too_long.c_str());
  EXPECT_EQ(fake::written(kPipeFd).size(), 4 + longest.size()) << "no frame without a true header";
  // One line, for the overlong command. The empty one is no error.
  EXPECT_THAT(messages(), ElementsAre(kSendError));
}

}  // namespace
