/*
 * Runs populate_random_devices() one pass at a time against a scripted fake of the system calls
 * and checks what it leaves: the calls in order, the log lines and the record handed to the
 * kernel. A test scripts the fake's answers first, runs a pass, then reads those traces back. Two
 * globals, s_QemuMiscPipe and s_reply_out_of_frame, carry the connection and the lost framing from
 * one pass to the next, so each case in a loop sets them anew along with the fake. Tests that set
 * s_QemuMiscPipe to a descriptor themselves skip the connect.
 */
#include "seedwell/entropy_pass.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/fakes/fake_system.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// These numbers also stand as digits in the expected call texts, such as "write 5 4" and "close
// 9", so both have to change together.
constexpr int kMiscFd = 5;
constexpr int kRandomFd = 9;

// Both parts state their length, or the zero bytes would cut them short: 4 for the little-endian
// length word and 15 for the text with its closing zero.
const std::string kRequestBytes = std::string("\x0f\0\0\0", 4) + std::string("get_random=512\0", 15);

// Copies the word as it lies in memory, which gives the order the replies use on a little-endian
// machine: 512 becomes 00 02 00 00.
std::string le32(uint32_t value) {
  std::string word(4, '\0');
  std::memcpy(word.data(), &value, 4);
  return word;
}

// Bytes such as a sound source gives, which pass the health tests: a fixed
// pseudo-random sequence for each seed.
std::string pattern(std::size_t n, char seed = 'A') {
  std::string bytes(n, '\0');
  // The shifts below would keep a zero state at zero for good. This start plus at most 255 neither
  // is zero nor wraps round to it.
  uint32_t state = 2463534242U + static_cast<unsigned char>(seed);
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

struct Record {
  int32_t entropy_count;
  int32_t buf_size;
  std::string buf;
};

// Splits a raw record at offsets 0, 4 and 8. The index counts the records since the last reset,
// and at() throws when there is none, so a pass that handed nothing over fails the test.
Record record(std::size_t index = 0) {
  const std::string& raw = fake::entropy_records().at(index);
  Record r{};
  std::memcpy(&r.entropy_count, raw.data(), 4);
  std::memcpy(&r.buf_size, raw.data() + 4, 4);
  r.buf = raw.substr(8);
  return r;
}

// Android's log priorities lead each line: 6 is an error, 4 is information.
std::vector<std::string> messages() {
  std::vector<std::string> lines;
  for (const auto& line : fake::log()) {
    lines.push_back(std::to_string(line.priority) + " " + line.tag + " " + line.message);
  }
  return lines;
}

class EntropyPass : public ::testing::Test {
 protected:
  // Loops call this by hand for each case, because the globals outlive a pass. /dev/random gets no
  // listed results, only a fallback, so repeated passes can all open it.
  void SetUp() override {
    fake::reset();
    s_QemuMiscPipe = -1;
    s_reply_out_of_frame = false;
    fake::script_open("/dev/random", {}, kRandomFd);
  }
  void connect() { fake::script_open("/dev/qemu_pipe", {kMiscFd}); }

  // The filler that the pass lays over buf: 89 characters and a zero byte.
  static std::string filler() {
    // Wipes the fake and both globals, so a script set before the call is lost. With no pipe
    // scripted, the pass has nothing but the filler to hand over.
    fake::reset();
    s_QemuMiscPipe = -1;
    s_reply_out_of_frame = false;
    fake::script_open("/dev/random", {}, kRandomFd);
    populate_random_devices();
    return record().buf.substr(0, 90);
  }
};

// connect() is left out, so opening the pipe fails. The pass still hands over a record of 512
// bytes; the failure shows in the log and in the zero credit.
TEST_F(EntropyPass, ServiceAbsentInjectsTheFillerWithoutCredit) {
  populate_random_devices();
  EXPECT_EQ(s_QemuMiscPipe, -1);
  EXPECT_THAT(messages(),
              ElementsAre("6 seedwell failed to open QemuMiscPipe", "4 seedwell done populating /dev/random"));
  const Record r = record();
  EXPECT_EQ(r.entropy_count, 0);
  EXPECT_EQ(r.buf_size, 512);
  EXPECT_EQ(r.buf[89], '\0');
  EXPECT_EQ(r.buf.find('\0'), 89U) << "89 filler characters";
  // The 512 bytes of buf less the 90 of the filler leave 422.
  EXPECT_EQ(r.buf.substr(90), std::string(422, '\0')) << "no stack bytes reach the kernel";
}

TEST_F(EntropyPass, FullReplyIsHandedToTheKernelWithFullCredit) {
  connect();
  const std::string reply = pattern(512);
  fake::script_reads(kMiscFd, {fake::bytes(le32(512) + reply)});
  populate_random_devices();

  EXPECT_EQ(s_QemuMiscPipe, kMiscFd);
  EXPECT_EQ(fake::written(kMiscFd), std::string("pipe:QemuMiscPipe\0", 18) + kRequestBytes);
  // The reply is read in full before /dev/random is opened, and the pass logs its success before
  // it closes the device.
  EXPECT_THAT(fake::calls(),
              ElementsAre("open /dev/qemu_pipe", "write 5 18", "write 5 4", "write 5 15", "read 5 4", "read 5 512",
                          "open /dev/random", "ioctl 9", "log done populating /dev/random", "close 9"));
  const Record r = record();
  EXPECT_EQ(r.entropy_count, 4096);
  EXPECT_EQ(r.buf_size, 512);
  EXPECT_EQ(r.buf, reply);
}

TEST_F(EntropyPass, RecordShowsWhatTheReplyDelivered) {
  const std::string f = filler();
  struct Case {
    const char* name;
    std::vector<fake::Step> reads;
    int32_t credit;
    std::string buf_start;  // the rest of buf is zero
  };
  const std::string r10 = pattern(10);
  const std::string r100 = pattern(100);
  const std::string r300 = pattern(300);
  // A reply that came whole earns 8 bits a byte, so ten bytes give 80. One that broke off earns
  // nothing, though the bytes that did come stay in buf. The reply overlays the filler from the
  // front: 10 bytes leave filler from position 10 on, while 100 cover all 90.
  const std::vector<Case> cases{
      {"ten bytes", {fake::bytes(le32(10) + r10)}, 80, r10 + f.substr(10)},
      {"length zero", {fake::bytes(le32(0))}, 0, f},
      {"hundred bytes", {fake::bytes(le32(100) + r100)}, 800, r100},
      {"closed before the reply", {}, 0, f},
      {"reply cut short", {fake::bytes(le32(512) + r300)}, 0, r300},
      {"length word cut short", {fake::bytes(std::string("\x0a\x00", 2))}, 0, f},
      {"read error inside the reply", {fake::bytes(le32(512) + r10), fake::error(EIO)}, 0, r10 + f.substr(10)},
      {"pieces and interruptions",
       {fake::bytes(le32(512).substr(0, 1)), fake::error(EINTR), fake::bytes(le32(512).substr(1)),
        fake::bytes(pattern(512).substr(0, 7)), fake::error(EINTR), fake::bytes(pattern(512).substr(7))},
       4096,
       pattern(512)},
  };
  for (const auto& c : cases) {
    fake::reset();
    s_QemuMiscPipe = -1;
    s_reply_out_of_frame = false;
    fake::script_open("/dev/random", {}, kRandomFd);
    connect();
    fake::script_reads(kMiscFd, c.reads);
    populate_random_devices();
    const Record r = record();
    EXPECT_EQ(r.entropy_count, c.credit) << c.name;
    EXPECT_EQ(r.buf_size, 512) << c.name;
    EXPECT_EQ(r.buf, c.buf_start + std::string(512 - c.buf_start.size(), '\0')) << c.name;
    EXPECT_THAT(messages(), ElementsAre("4 seedwell done populating /dev/random")) << c.name;
  }
}

TEST_F(EntropyPass, ClosedChannelReadsTheRequestLengthAsReplyLength) {
  connect();
  populate_random_devices();
  // The length word still holds 15 when the stream ends, so 15 are asked for.
  EXPECT_THAT(fake::calls_starting("read"), ElementsAre("read 5 4", "read 5 15"));
  // The second pass writes to the same descriptor although its stream has ended: the connect text
  // appears once, the request twice.
  populate_random_devices();
  EXPECT_EQ(fake::written(kMiscFd), std::string("pipe:QemuMiscPipe\0", 18) + kRequestBytes + kRequestBytes);
}

TEST_F(EntropyPass, OverlongReplyFillsBufOnlyAndLeavesTheNextReplyFramed) {
  connect();
  const std::string first = pattern(700, 'a');
  const std::string second = pattern(512, 'K');
  // One step holds both replies, so only the pass's own counting separates them. Of the first 700
  // bytes 512 go to buf and 188 must be thrown away; otherwise the second pass would take 4 of
  // those for its length word.
  fake::script_reads(kMiscFd, {fake::bytes(le32(700) + first + le32(512) + second)});
  populate_random_devices();
  EXPECT_EQ(record(0).buf, first.substr(0, 512));
  EXPECT_EQ(record(0).entropy_count, 4096);
  for (const auto& call : fake::calls_starting("read")) {
    // The size asked for starts after the 7 characters of "read 5 ", and it may not exceed the 512
    // bytes of buf.
    EXPECT_LE(std::stoul(call.substr(7)), 512U) << call;
  }
  populate_random_devices();
  EXPECT_EQ(record(1).buf, second);
  EXPECT_EQ(record(1).entropy_count, 4096);
}

TEST_F(EntropyPass, OverlongRepliesAreFollowedOnlySoFarAndOnlySoLong) {
  struct Case {
    const char* name;
    uint32_t length;
    std::vector<fake::Step> tail;  // what the host sends after the first 512 payload bytes
    std::vector<int> polls;
    int32_t credit;
    bool out_of_frame;
    std::size_t tail_reads;
  };
  const std::string block = pattern(512);
  // A host that trickles its tail a byte at a time is followed for a bounded number of reads.
  std::vector<fake::Step> trickle(40, fake::bytes("x"));
  // Behind the 512 bytes of the record, the longest tail followed is 65536 - 512 = 65024 bytes: 15
  // reads of 4096 and one of 3584 make 16. With one byte more the tail is not read and the credit
  // is gone. The 40 trickled bytes outnumber the 32 reads allowed, so the limit and not the script
  // ends that row.
  const std::vector<Case> cases{
      {"700 bytes, sent whole", 700, {fake::bytes(pattern(188, 'b'))}, {}, 4096, false, 1},
      {"65536 bytes, the longest followed", 65536, {fake::bytes(std::string(65024, 'z'))}, {}, 4096, false, 16},
      {"65537 bytes, taken as out of frame", 65537, {fake::bytes(std::string(65025, 'z'))}, {}, 0, true, 0},
      // A tail that is not discarded leaves the stream out of frame, but the
      // 512 bytes of the record came whole and in frame before it: credited.
      {"60000 announced, 88 sent, then silence", 60000, {fake::bytes(pattern(88, 'c'))}, {1, 0}, 4096, true, 1},
      {"the wait for the tail fails", 700, {fake::bytes(pattern(188, 'b'))}, {-EIO}, 4096, true, 0},
      {"the tail ends the stream", 700, {fake::bytes("ab"), fake::end_of_stream()}, {}, 4096, true, 2},
      {"a tail that trickles", 60000, trickle, {}, 4096, true, 32},
      {"an interrupted tail read is repeated",
       700,
       {fake::error(EINTR), fake::bytes(pattern(188, 'b'))},
       {},
       4096,
       false,
       2},
      {"an interrupted tail wait is repeated", 700, {fake::bytes(pattern(188, 'b'))}, {-EINTR, 1}, 4096, false, 1},
  };
  for (const auto& c : cases) {
    SetUp();
    // With the descriptor set by hand the pass makes no connect, so the first read recorded is
    // that of the length word.
    s_QemuMiscPipe = kMiscFd;
    std::vector<fake::Step> reads{fake::bytes(le32(c.length) + block)};
    reads.insert(reads.end(), c.tail.begin(), c.tail.end());
    fake::script_reads(kMiscFd, reads);
    fake::script_polls(c.polls);
    populate_random_devices();
    EXPECT_EQ(record().buf, block) << c.name;
    EXPECT_EQ(record().entropy_count, c.credit) << c.name;
    EXPECT_EQ(s_reply_out_of_frame, c.out_of_frame) << c.name;
    const auto reads_made = fake::calls_starting("read");
    // Has to stop the test when it fails: the iterators and the unsigned subtraction below need
    // two reads to be there.
    ASSERT_GE(reads_made.size(), 2U) << c.name;
    EXPECT_THAT(std::vector(reads_made.begin(), reads_made.begin() + 2), ElementsAre("read 5 4", "read 5 512"))
        << c.name;
    EXPECT_EQ(reads_made.size() - 2, c.tail_reads) << c.name;
    for (auto call = reads_made.begin() + 2; call != reads_made.end(); ++call) {
      EXPECT_LE(std::stoul(call->substr(7)), 4096U) << c.name;
    }
    for (const auto& poll : fake::calls_starting("poll")) {
      EXPECT_EQ(poll, "poll 5 500") << c.name << ": each wait for the tail is bounded";
    }
  }
}

TEST_F(EntropyPass, ReplyOutOfFrameIsDrainedAndTheNextReplyIsTheHostsOwn) {
  struct Case {
    const char* name;
    std::vector<fake::Step> first_reply;  // then the first reply's rest, which the host did send
  };
  const std::string lost = pattern(512, 'L');
  // The rows lose the frame in three ways: inside the payload, inside the length word, and by a
  // length of 16,777,215, far over the 65536 that a pass follows.
  const std::vector<Case> cases{
      {"payload read fails", {fake::bytes(le32(512) + lost.substr(0, 10)), fake::error(EIO)}},
      {"length read fails", {fake::bytes(le32(512).substr(0, 2)), fake::error(EIO)}},
      {"length beyond what a pass follows", {fake::bytes(le32(0x00ffffff) + lost.substr(0, 200))}},
  };
  const std::string next = pattern(512, 'N');
  for (const auto& c : cases) {
    SetUp();
    s_QemuMiscPipe = kMiscFd;
    fake::script_reads(kMiscFd, c.first_reply);
    populate_random_devices();
    // What the host sent of the first reply and did not get read, then its
    // answers to the next requests.
    fake::script_reads(kMiscFd, {fake::bytes(lost.substr(200)), fake::bytes(le32(512) + next),
                                 fake::bytes(le32(512) + pattern(512, 'M'))});
    EXPECT_EQ(record(0).entropy_count, 0) << c.name;
    EXPECT_TRUE(s_reply_out_of_frame) << c.name;

    // The fake's call list runs on across passes, so the second pass has to be found by where it
    // starts.
    const std::size_t before = fake::calls().size();
    // The first wait reports data, and one read takes the 312 bytes left over. The second runs
    // out, which tells the pass that the host is quiet and the next byte begins a reply.
    fake::script_polls({1, 0});
    populate_random_devices();
    const std::vector<std::string> second(fake::calls().begin() + static_cast<long>(before),
                                          fake::calls().begin() + static_cast<long>(before) + 5);
    // The drain has to end before the request is written, or it could swallow this pass's own
    // reply too.
    EXPECT_THAT(second, ElementsAre("poll 5 100", "read 5 4096", "poll 5 100", "write 5 4", "write 5 15")) << c.name;
    EXPECT_EQ(record(1).buf, next) << c.name;
    EXPECT_EQ(record(1).entropy_count, 4096) << c.name;
    EXPECT_FALSE(s_reply_out_of_frame) << c.name;

    // Back in frame, the next pass makes its seven calls and no wait.
    const std::size_t polls = fake::calls_starting("poll").size();
    populate_random_devices();
    EXPECT_EQ(fake::calls_starting("poll").size(), polls) << c.name;
    EXPECT_EQ(record(2).buf, pattern(512, 'M')) << c.name;
  }
}

TEST_F(EntropyPass, DrainThatCannotFindTheFrameLeavesThePassUncredited) {
  struct Case {
    const char* name;
    std::vector<int> polls;
    std::size_t drain_reads;
  };
  // With no polls listed each wait finds data, so the limit of 32 reads ends the drain. A failed
  // wait ends it at once with nothing read.
  const std::vector<Case> cases{
      {"the host never goes quiet", {}, 32},
      {"the wait fails", {-EIO}, 0},
      {"an interrupted wait is repeated", {-EINTR, -EINTR, -EIO}, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    s_QemuMiscPipe = kMiscFd;
    s_reply_out_of_frame = true;
    // 40 steps are more than the 32 reads allowed, so the script cannot run dry first. Each step
    // is a well-formed reply, so the missing credit below comes from the lost frame and not from
    // bad bytes.
    fake::script_reads(kMiscFd, std::vector<fake::Step>(40, fake::bytes(le32(512) + pattern(512))));
    fake::script_polls(c.polls);
    populate_random_devices();
    // Counts the reads of 4096 alone, because the reads of a reply ask for less.
    EXPECT_EQ(fake::calls_starting("read 5 4096").size(), c.drain_reads) << c.name;
    EXPECT_EQ(fake::written(kMiscFd), kRequestBytes) << c.name << ": the request goes out as usual";
    EXPECT_EQ(record().entropy_count, 0) << c.name;
    EXPECT_TRUE(s_reply_out_of_frame) << c.name << ": the next pass tries again";
    EXPECT_THAT(messages(), ElementsAre("4 seedwell done populating /dev/random")) << c.name;
  }
}

TEST_F(EntropyPass, BytesThatFailTheHealthTestsAreMixedInWithoutCredit) {
  struct Case {
    const char* name;
    std::string reply;
    int32_t credit;
  };
  std::string run_of_five = pattern(512);
  // Marks the edge of the run test: five equal bytes, at positions 300 to 304, still pass, and the
  // sixth that run_of_six adds at 305 fails.
  run_of_five.replace(300, 5, "\x42\x42\x42\x42\x42");
  std::string run_of_six = run_of_five;
  run_of_six[305] = '\x42';
  std::string alternating;
  // 256 pairs make 512 bytes in which no byte equals its neighbour, so a test for runs alone would
  // let them through.
  for (int i = 0; i < 256; ++i) {
    alternating += "\x5a\xa5";
  }
  const std::vector<Case> cases{
      {"512 zero bytes", std::string(512, '\0'), 0},    {"one byte repeated", std::string(512, '\x7f'), 0},
      {"two bytes alternating", alternating, 0},        {"six equal bytes in a row", run_of_six, 0},
      {"five equal bytes in a row", run_of_five, 4096}, {"a short constant reply", std::string(100, '\x11'), 0},
  };
  for (const auto& c : cases) {
    SetUp();
    s_QemuMiscPipe = kMiscFd;
    fake::script_reads(kMiscFd, {fake::bytes(le32(static_cast<uint32_t>(c.reply.size())) + c.reply)});
    populate_random_devices();
    EXPECT_EQ(record().entropy_count, c.credit) << c.name;
    EXPECT_EQ(record().buf.substr(0, c.reply.size()), c.reply) << c.name << ": the bytes still reach the kernel";
    if (c.credit == 0) {
      EXPECT_THAT(messages(),
                  ElementsAre("6 seedwell random bytes from QemuMiscPipe failed the health tests, not credited",
                              "4 seedwell done populating /dev/random"))
          << c.name;
    } else {
      EXPECT_THAT(messages(), ElementsAre("4 seedwell done populating /dev/random")) << c.name;
    }
    EXPECT_FALSE(s_reply_out_of_frame) << c.name << ": the reply was in frame";
  }
}

// 0 is a valid descriptor and -1 the mark of no connection. A pass that took 0 for none would
// connect again the second time.
TEST_F(EntropyPass, ConnectionOnDescriptorZeroIsHeldAndUsed) {
  fake::script_open("/dev/qemu_pipe", {0});
  fake::script_reads(0, {fake::bytes(le32(512) + pattern(512) + le32(512) + pattern(512, 'b'))});
  populate_random_devices();
  populate_random_devices();
  EXPECT_EQ(s_QemuMiscPipe, 0);
  EXPECT_THAT(fake::calls_starting("open /dev/qemu_pipe"), SizeIs(1));
  EXPECT_EQ(fake::written(0), std::string("pipe:QemuMiscPipe\0", 18) + kRequestBytes + kRequestBytes);
  EXPECT_EQ(record(1).buf, pattern(512, 'b'));
  EXPECT_EQ(record(1).entropy_count, 4096);
  EXPECT_THAT(messages(),
              ElementsAre("4 seedwell done populating /dev/random", "4 seedwell done populating /dev/random"));
}

TEST_F(EntropyPass, DevicesAreOpenedWithTheirExactFlags) {
  connect();
  fake::script_reads(kMiscFd, {fake::bytes(le32(512) + pattern(512))});
  populate_random_devices();
  // Both lists are exact: one open of each device, with these flags and no others.
  EXPECT_THAT(fake::open_flags("/dev/qemu_pipe"), ElementsAre(O_RDWR));
  EXPECT_THAT(fake::open_flags("/dev/random"), ElementsAre(0xa0001));
}

TEST_F(EntropyPass, LaterPassReusesTheConnectionWithoutConnecting) {
  connect();
  fake::script_reads(kMiscFd, {fake::bytes(le32(512) + pattern(512) + le32(512) + pattern(512))});
  populate_random_devices();
  const std::size_t first_pass = fake::calls().size();
  populate_random_devices();
  const std::vector<std::string> second(fake::calls().begin() + static_cast<long>(first_pass), fake::calls().end());
  // On an open connection a pass makes seven calls and a log line: two writes, two reads, then
  // open, ioctl and close. The pipe stays open between passes, while /dev/random is opened and
  // closed in each.
  EXPECT_THAT(second, ElementsAre("write 5 4", "write 5 15", "read 5 4", "read 5 512", "open /dev/random", "ioctl 9",
                                  "log done populating /dev/random", "close 9"));
}

TEST_F(EntropyPass, RandomDeviceFailures) {
  struct Case {
    std::vector<int> opens;
    int ioctl_result;
    std::vector<std::string> log;
    std::size_t records;
    std::size_t closes;
  };
  // An interrupted open is tried again; another failure ends the attempt with no record and
  // nothing to close. An interrupted ioctl counts as a failure like EPERM: an error line and no
  // second try, but the descriptor is still closed.
  const std::vector<Case> cases{
      {{-ELOOP}, 0, {"6 seedwell failed to open /dev/random"}, 0, 0},
      {{-ENOENT}, 0, {"6 seedwell failed to open /dev/random"}, 0, 0},
      {{-EINTR, -EINTR, kRandomFd}, 0, {"4 seedwell done populating /dev/random"}, 1, 1},
      {{kRandomFd}, -EPERM, {"6 seedwell RNDADDENTROPY error"}, 1, 1},
      {{kRandomFd}, -EINTR, {"6 seedwell RNDADDENTROPY error"}, 1, 1},
  };
  for (const auto& c : cases) {
    fake::reset();
    s_QemuMiscPipe = kMiscFd;
    s_reply_out_of_frame = false;
    fake::script_reads(kMiscFd, {fake::bytes(le32(512) + pattern(512))});
    // Opens beyond the listed results get EIO, so a retry that should not happen cannot turn into
    // a success.
    fake::script_open("/dev/random", c.opens, -EIO);
    fake::script_ioctl(c.ioctl_result);
    populate_random_devices();
    EXPECT_EQ(messages(), c.log);
    EXPECT_EQ(fake::entropy_records().size(), c.records);
    EXPECT_EQ(fake::calls_starting("close").size(), c.closes);
    EXPECT_EQ(fake::calls_starting("ioctl").size(), c.records) << "an interrupted request is not repeated";
  }
}

// A reply may come even when both writes of the request failed, so the pass waits up to 1000 ms
// for one. Here it arrives whole and earns full credit.
TEST_F(EntropyPass, FailedWritesDoNotStopTheExchange) {
  s_QemuMiscPipe = kMiscFd;
  fake::script_writes(kMiscFd, {fake::error(EPIPE), fake::error(EPIPE)});
  fake::script_reads(kMiscFd, {fake::bytes(le32(512) + pattern(512))});
  fake::script_polls({-EINTR, 1});
  populate_random_devices();
  EXPECT_THAT(fake::calls_starting("poll"), ElementsAre("poll 5 1000", "poll 5 1000")) << "EINTR waits again";
  EXPECT_THAT(fake::calls_starting("read"), ElementsAre("read 5 4", "read 5 512"));
  EXPECT_EQ(record().entropy_count, 4096);
  EXPECT_THAT(fake::calls_starting("close"), ElementsAre("close 9")) << "the connection stays open";
}

TEST_F(EntropyPass, UnsentRequestWaitsForAReplyOnlySoLong) {
  const std::string f = filler();
  // Each request write failing on its own is enough for the bounded wait.
  for (const std::size_t failing : {0U, 1U}) {
    fake::reset();
    s_QemuMiscPipe = kMiscFd;
    s_reply_out_of_frame = false;
    fake::script_open("/dev/random", {}, kRandomFd);
    // SIZE_MAX lets a write through whole. One of the two is then replaced by an error: the length
    // word at index 0, the text at index 1.
    std::vector<fake::Step> writes{fake::take(SIZE_MAX), fake::take(SIZE_MAX)};
    writes[failing] = fake::error(EIO);
    fake::script_writes(kMiscFd, writes);
    // 0 is a wait that ran out with no data.
    fake::script_polls({0});
    populate_random_devices();
    EXPECT_THAT(fake::calls_starting("read"), IsEmpty()) << "no reply came: nothing is read";
    EXPECT_EQ(record().entropy_count, 0);
    EXPECT_EQ(record().buf.substr(0, 90), f);
    EXPECT_THAT(messages(), ElementsAre("4 seedwell done populating /dev/random"));
  }
}

TEST_F(EntropyPass, UnsentRequestWhoseWaitFailsReadsNothing) {
  // A failed wait is no sign of a reply: reading then could block for good.
  s_QemuMiscPipe = kMiscFd;
  fake::script_writes(kMiscFd, {fake::error(EIO)});
  // Here the wait itself fails, unlike one that runs out with 0; neither may lead to a read.
  fake::script_polls({-EIO});
  populate_random_devices();
  EXPECT_THAT(fake::calls_starting("read"), IsEmpty());
  EXPECT_EQ(record().entropy_count, 0);
  EXPECT_EQ(record().buf.substr(0, 90), filler());
}

TEST_F(EntropyPass, InterruptedDrainWaitIsRepeatedAndThePassKeepsItsCredit) {
  s_QemuMiscPipe = kMiscFd;
  s_reply_out_of_frame = true;
  fake::script_reads(kMiscFd, {fake::bytes(le32(512) + pattern(512))});
  // The repeated wait runs out, so the host counts as quiet and the drain reads nothing; the
  // scripted reply is left whole for the pass.
  fake::script_polls({-EINTR, 0});
  populate_random_devices();
  EXPECT_THAT(fake::calls_starting("poll"), ElementsAre("poll 5 100", "poll 5 100"));
  EXPECT_EQ(record().buf, pattern(512));
  EXPECT_EQ(record().entropy_count, 4096) << "one interruption costs nothing";
  EXPECT_FALSE(s_reply_out_of_frame);
}

TEST_F(EntropyPass, DrainThatFindsTheFrameCreditsTheReplyAfterIt) {
  struct Case {
    const char* name;
    std::vector<fake::Step> before_reply;  // what the drain meets
    std::vector<int> polls;
  };
  // The drain finds the frame on silence or on the end of the stream. The last row lists a single
  // poll, since after the end there is nothing more to wait for.
  const std::vector<Case> cases{
      {"the rest of an earlier reply, then quiet", {fake::bytes(pattern(100, 'L'))}, {1, 0}},
      {"an interrupted drain read is repeated", {fake::error(EINTR), fake::bytes(pattern(100, 'L'))}, {1, 0}},
      {"the end of the stream: nothing earlier is left", {fake::end_of_stream()}, {1}},
  };
  for (const auto& c : cases) {
    SetUp();
    s_QemuMiscPipe = kMiscFd;
    s_reply_out_of_frame = true;
    std::vector<fake::Step> reads = c.before_reply;
    // The reply is a step of its own, so that a drain read of up to 4096 bytes stops short of it.
    reads.push_back(fake::bytes(le32(512) + pattern(512)));
    fake::script_reads(kMiscFd, reads);
    fake::script_polls(c.polls);
    populate_random_devices();
    EXPECT_EQ(record().buf, pattern(512)) << c.name;
    EXPECT_EQ(record().entropy_count, 4096) << c.name;
    EXPECT_FALSE(s_reply_out_of_frame) << c.name;
  }
}

// The counterpart of the tests with failed writes: once both parts of the request went out, the
// pass goes straight to the read, with no poll to limit the wait.
TEST_F(EntropyPass, WholeRequestWaitsForItsReplyWithoutBound) {
  s_QemuMiscPipe = kMiscFd;
  fake::script_reads(kMiscFd, {fake::bytes(le32(512) + pattern(512))});
  populate_random_devices();
  EXPECT_THAT(fake::calls_starting("poll"), IsEmpty()) << "the floor of seven calls is kept";
}

}  // namespace
