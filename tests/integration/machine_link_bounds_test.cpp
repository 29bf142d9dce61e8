// What a hostile machine can make the host spend, with frames that are each
// valid: memory, processor time, threads and descriptors stay within their
// bounds, one link's flood does not starve the other, and the run ends at
// its time-out whatever the machine does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/link/cpu_budget.h"
#include "host/link/link_stream.h"
#include "host/simulator/emulator_host.h"
#include "host/simulator/qemud_relay.h"
#include "tests/integration/machine_link_harness.h"

using harness::HostUse;
using machine::Answer;
using machine::LinkedRun;
using machine::next_answer;
using machine::next_frame;
using machine::send_pipe;
using machine::send_qemud;
using ::testing::SizeIs;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The processor time the whole host process has used, in seconds.
double host_cpu_s(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) {
      ticks += std::stol(field);
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One pipe-link write's worth of back-to-back misc requests, each asking
// for the most the service gives.
std::string batched_requests() {
  const std::string one = machine::misc_request(emuhost::kMaxAsked);
  std::string batch;
  while (batch.size() + one.size() <= pipe_link::kMaxWrite - 16) {
    batch += one;
  }
  return batch;
}

// Keeps the pipe link as busy as a machine can: channels fed with batched
// requests, their answers read as fast as they come, and a fresh channel
// (whose first batch a host that answered whole writes would spend longest
// on) every eighth round, up to 64 of them, until `stop`.
void flood_pipe(int pipe, std::uint32_t channel, const std::atomic<bool>& stop, std::uint32_t first_request) {
  const std::string batch = batched_requests();
  std::uint32_t request = first_request;
  int opened = 1;
  for (int round = 1; !stop; ++round) {
    if (round % 8 == 0 && opened < 64) {
      const std::uint32_t fresh = machine::open_channel(pipe, "QemuMiscPipe", request);
      request += 2;
      if (fresh == 0) {
        return;
      }
      channel = fresh;
      ++opened;
    }
    send_pipe(pipe, pipe_link::kWrite, channel, request++, 0, batch);
    // Four reads in flight with the write, so the host always has one to answer.
    for (int i = 0; i < 4; ++i) {
      send_pipe(pipe, pipe_link::kRead, channel, request++, static_cast<std::int32_t>(pipe_link::kMaxRead));
    }
    for (int i = 0; i < 5; ++i) {
      if (next_answer(pipe).kind != pipe_link::kAnswer) {
        return;
      }
    }
  }
}

TEST(MachineLinkBounds, BatchedMiscRequestsAreAnsweredOnlyAsTheMachineReads) {
  LinkedRun linked({"--timeout=60"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::uint32_t channel = machine::open_channel(pipe, "QemuMiscPipe", 1);
  ASSERT_NE(channel, 0U);
  const HostUse before = harness::host_use(linked.run->sandbox_pid());
  const double cpu_before = host_cpu_s(linked.run->sandbox_pid());
  const std::string batch = batched_requests();
  const std::size_t in_batch = batch.size() / machine::misc_request(emuhost::kMaxAsked).size();
  // Twelve writes asked for 2.4 GB of answers of a host that made them all.
  std::vector<std::int32_t> taken;
  for (std::uint32_t i = 0; i < 12; ++i) {
    send_pipe(pipe, pipe_link::kWrite, channel, 10 + i, 0, batch);
    taken.push_back(next_answer(pipe).value);
  }
  EXPECT_EQ(taken[0], static_cast<std::int32_t>(batch.size()));
  // A service answers only while less than 64 KiB waits unread: the first
  // answer, 64 KiB and its length word, is the only one made yet.
  EXPECT_THAT(linked.run->records("reply"), SizeIs(1)) << "answers made past the unread bound";
  // The requests it took wait for room: the later writes are refused.
  EXPECT_THAT(std::vector<std::int32_t>(taken.begin() + 1, taken.end()), ::testing::Each(-EAGAIN));
  const HostUse full = harness::host_use(linked.run->sandbox_pid());
  const double cpu_writes = host_cpu_s(linked.run->sandbox_pid()) - cpu_before;
  // Read out more answers than one write's room held: each comes whole and
  // in order, made as the reads make room.
  const std::string header = machine::le32(emuhost::kMaxAsked);
  std::string stream;
  std::uint32_t request = 100;
  while (stream.size() < std::size_t{8} * (emuhost::kMaxAsked + 4)) {
    send_pipe(pipe, pipe_link::kRead, channel, request++, static_cast<std::int32_t>(pipe_link::kMaxRead));
    const Answer read = next_answer(pipe);
    ASSERT_GT(read.value, 0);
    stream += read.data;
  }
  for (std::size_t at = 0; at + 4 <= stream.size(); at += emuhost::kMaxAsked + 4) {
    ASSERT_EQ(stream.substr(at, 4), header) << "the answer at byte " << at;
  }
  EXPECT_GE(linked.run->records("reply").size(), 8U);
  EXPECT_LT(linked.run->records("reply").size(), in_batch);
  // What the host holds for the channel stays within its bounds (answers
  // unread, one answer more, requests unserved) whatever was asked.
  const HostUse after = harness::host_use(linked.run->sandbox_pid());
  std::printf("resident memory %ld -> %ld -> %ld kB; host processor time for 12 batched writes %.3f s\n", before.rss_kb,
              full.rss_kb, after.rss_kb, cpu_writes);
#if !defined(ORVANE_SANITIZED)
  // (AddressSanitizer's quarantine keeps freed memory resident for a while,
  // so not there.)
  EXPECT_LT(std::max(full.rss_kb, after.rss_kb) - before.rss_kb, 8 * 1024);
#endif
  EXPECT_THAT(linked.run->records("link-end"), ::testing::IsEmpty());
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, FramesTheMachineSentBeforeTheHostStoppedAreAllTaken) {
  // 5,000 polls (100 KB, which the stream holds whole), each answered at
  // once, and a misc request behind them, in one send; the machine reads no
  // answer, so the host's answers fill the stream back (each a small
  // message of its own) and the link waits to send one, with the rest of
  // the polls and the request still unread. The run is stopped then, well
  // within the send deadline: the host still takes every frame the stream
  // held, and the record has the request.
  LinkedRun linked({"--timeout=120"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::uint32_t busy = machine::open_channel(pipe, "QemuMiscPipe", 1);
  const std::uint32_t last = machine::open_channel(pipe, "QemuMiscPipe", 3);
  ASSERT_NE(busy, 0U);
  ASSERT_NE(last, 0U);
  std::string frames;
  const auto add = [&frames](const pipe_link::FrameHeader& header) {
    frames.append(reinterpret_cast<const char*>(&header), sizeof(header));
  };
  for (std::uint32_t i = 0; i < 5000; ++i) {
    add({pipe_link::kPoll, {}, busy, 10 + i, 0, 0});
  }
  const std::string tail = machine::misc_request(16);
  add({pipe_link::kWrite, {}, last, 5, 0, static_cast<std::uint32_t>(tail.size())});
  frames += tail;
  ASSERT_EQ(tools::send_whole(pipe, frames.data(), frames.size()), frames.size());
  linked.run->signal(SIGTERM);
  EXPECT_EQ(linked.run->wait_exit(110), 124);
  EXPECT_THAT(linked.run->records("write", {{"channel", last}, {"call", 2}, {"hex", harness::hex(tail)}}), SizeIs(1))
      << "the last frame was lost";
  EXPECT_THAT(linked.run->records("link-end", {{"link", "pipe"}, {"reason", "the host stopped"}}), SizeIs(1));
}

TEST(MachineLinkBounds, MachineThatAsksWithoutPauseGetsNoMoreThanTheLinksShareOfAProcessor) {
  LinkedRun linked({"--timeout=60"});
  const int pipe = linked.connect("pipe");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  const std::uint32_t channel = machine::open_channel(pipe, "QemuMiscPipe", 1);
  ASSERT_NE(channel, 0U);
  std::atomic<bool> stop{false};
  std::thread flood([&] { flood_pipe(pipe, channel, stop, 10); });
  // After the first burst, measured over three seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t host = linked.run->sandbox_pid();
  const double cpu_at_start = host_cpu_s(host);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu = host_cpu_s(host) - cpu_at_start;
  const double wall = seconds_since(start);
  stop = true;
  flood.join();
  std::printf("host processor time %.2f s over %.2f s of flood\n", cpu, wall);
  // The link's share and one burst, with a tenth of a processor for the
  // rest of the host (its record, its other threads' ticks).
  EXPECT_LT(cpu, (emuhost::CpuBudget::kShare + 0.1) * wall + 2 * emuhost::CpuBudget::kBurstNs / 1e9);
  EXPECT_GT(linked.run->records("reply").size(), 8U) << "the flood was served";
  EXPECT_EQ(linked.run->stop(), 124);
}

// A qemud handshake on its link: open, name the service, the answer; its
// time in milliseconds, or a negative value when it was not "OK".
// Runs whose work (thousands of handshakes) takes a minute and more under
// a sanitizer beside a busy machine, where a two-minute life cut one short:
// each lives as long as its test may (CTest's limit for these, 600 s), and
// the test stops it once the work is done.
constexpr double kLongRunS = 600;
constexpr const char* kLongRun = "--timeout=600";

double handshake_ms(int port, std::uint32_t connection) {
  const auto start = Clock::now();
  send_qemud(port, qemud_link::kOpen, connection);
  send_qemud(port, qemud_link::kData, connection, "hw-control");
  const machine::Frame answer = next_frame(port);
  const double ms = seconds_since(start) * 1000;
  send_qemud(port, qemud_link::kClose, connection);
  return answer.kind == qemud_link::kData && answer.connection == connection && answer.data == "OK" ? ms : -1;
}

TEST(MachineLinkBounds, QemudHandshakesAreAnsweredWhileAPipeFloodGoesOn) {
  // What the bound guarantees, in order and outcome: a flood on the pipe
  // link holds the host's lock for at most one channel's room of answers at
  // a time, so qemud handshakes made while the flood is being served are
  // each answered, and the flood goes on around them. How long they take is
  // printed for whoever reads the log; it is no verdict, as a loaded
  // machine or a sanitizer stretches it.
  LinkedRun linked({"--timeout=120"});
  const int pipe = linked.connect("pipe");
  const int qemud = linked.connect("qemud");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  ASSERT_GE(qemud, 0);
  std::uint32_t connection = 1;
  const auto handshakes = [&](int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      ms.push_back(handshake_ms(qemud, connection++));
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  const std::vector<double> idle = handshakes(50);
  const std::uint32_t channel = machine::open_channel(pipe, "QemuMiscPipe", 1);
  ASSERT_NE(channel, 0U);
  std::atomic<bool> stop{false};
  std::thread flood([&] { flood_pipe(pipe, channel, stop, 10); });
  // The flood is being served before the handshakes begin, and is still
  // being served after they end.
  const bool flooding = linked.run->wait_for("reply", 8, 60);
  const std::size_t replies_before = linked.run->records("reply").size();
  const std::vector<double> flooded = flooding ? handshakes(200) : std::vector<double>{};
  const bool still_flooding = flooding && linked.run->wait_for("reply", replies_before + 8, 60);
  stop = true;
  flood.join();
  ASSERT_TRUE(flooding) << "the flood was never served";
  ASSERT_GE(idle.front(), 0) << "an idle handshake failed";
  ASSERT_GE(flooded.front(), 0) << "a handshake under the flood failed";
  EXPECT_TRUE(still_flooding) << "the flood stopped being served while the handshakes were made";
  std::printf(
      "qemud handshake idle: median %.2f ms (%.2f to %.2f); under a pipe flood: median %.2f ms (%.2f to %.2f)\n",
      idle[idle.size() / 2], idle.front(), idle.back(), flooded[flooded.size() / 2], flooded.front(), flooded.back());
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, QemudChurnLeavesNoThreadsOrDescriptorsBehind) {
  LinkedRun linked({kLongRun});
  const int qemud = linked.connect("qemud");
  ASSERT_GE(qemud, 0) << linked.run->error_output();
  const pid_t host = linked.run->sandbox_pid();
  // The baseline once the first handshake has ended in every figure the
  // test compares, which the host's record of its end says: the link
  // closed its side at the machine's close, and the relay closes its own
  // before it records the end.
  ASSERT_GE(handshake_ms(qemud, 1), 0);
  ASSERT_TRUE(linked.run->wait_for("close", 1, kLongRunS));
  const HostUse before = harness::host_use(host);
  const std::vector<std::string> descriptors_before = harness::descriptor_targets(host);
  ASSERT_EQ(before.relay_threads, 1);
  // 64 connections live, then one closed and a new one opened, over and over.
  std::uint32_t next = 2;
  std::vector<std::uint32_t> live;
  for (; live.size() < qemud_link::kMaxConnections; ++next) {
    send_qemud(qemud, qemud_link::kOpen, next);
    send_qemud(qemud, qemud_link::kData, next, "hw-control");
    live.push_back(next);
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(next_frame(qemud).data, "OK");
  }
  HostUse most = before;
  for (int cycle = 0; cycle < 6000; ++cycle, ++next) {
    const std::size_t slot = static_cast<std::size_t>(cycle) % live.size();
    send_qemud(qemud, qemud_link::kClose, live[slot]);
    send_qemud(qemud, qemud_link::kOpen, next);
    send_qemud(qemud, qemud_link::kData, next, "hw-control");
    live[slot] = next;
    const machine::Frame answer = next_frame(qemud);
    ASSERT_EQ(answer.connection, next);
    ASSERT_EQ(answer.data, "OK") << "cycle " << cycle;
    if (cycle % 500 == 0) {
      const HostUse now = harness::host_use(host);
      most.threads = std::max(most.threads, now.threads);
      most.descriptors = std::max(most.descriptors, now.descriptors);
    }
  }
  for (const std::uint32_t connection : live) {
    send_qemud(qemud, qemud_link::kClose, connection);
  }
  ASSERT_GE(handshake_ms(qemud, next), 0);
  // Every connection's end recorded (connections 1 to next), and so its
  // descriptors closed: waited for as a fact, the limit a backstop.
  ASSERT_TRUE(linked.run->wait_for("close", next, kLongRunS));
  const HostUse after = harness::host_use(host);
  std::printf("threads %ld -> at most %ld -> %ld, descriptors %d -> at most %d -> %d over 6,000 cycles\n",
              before.threads, most.threads, after.threads, before.descriptors, most.descriptors, after.descriptors);
  EXPECT_EQ(most.threads, before.threads) << "a connection took a thread of its own";
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.relay_threads, 1);
  // 64 live: the link's side of each, and at most the relay's bound of its side.
  EXPECT_LE(most.descriptors, before.descriptors + static_cast<int>(qemud_link::kMaxConnections) +
                                  static_cast<int>(emuhost::QemudRelay::kMaxClients));
  EXPECT_EQ(after.descriptors, before.descriptors)
      << "before:\n  " << ::testing::PrintToString(descriptors_before) << "\nafter:\n  "
      << ::testing::PrintToString(harness::descriptor_targets(host));
  EXPECT_THAT(linked.run->records("link-end"), ::testing::IsEmpty());
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, QemudChurnAtFullSpeedIsRefusedNothingWhileUnderTheRelaysBound) {
  // 64 connections live, then 20,000 times one closed and another opened,
  // without waiting for any answer: the machine never has more than 64
  // connections live, far under the relay's bound, so the link refuses
  // none (a refusal is a close from the host). A last handshake, after the
  // rest are closed, marks the end: the link takes frames in order, and
  // refuses an open as it takes it.
  LinkedRun linked({"--timeout=120"});
  const int qemud = linked.connect("qemud");
  ASSERT_GE(qemud, 0) << linked.run->error_output();
  constexpr std::uint32_t kLive = qemud_link::kMaxConnections;
  constexpr std::uint32_t kCycles = 20000;
  constexpr std::uint32_t kLast = kLive + kCycles + 1;
  std::uint32_t refused = 0;
  bool ended = false;
  std::thread reader([&] {
    for (;;) {
      // Each read waits as long as a loaded machine may need.
      const machine::Frame frame = next_frame(qemud, 100'000);
      if (frame.kind < 0 || (frame.connection == kLast && frame.kind == qemud_link::kData)) {
        ended = frame.kind >= 0 && frame.data == "OK";
        return;
      }
      refused += frame.kind == qemud_link::kClose ? 1 : 0;
    }
  });
  std::string frames;
  const auto add = [&frames](qemud_link::Kind kind, std::uint32_t connection, const std::string& data = "") {
    const qemud_link::FrameHeader header{kind, 0, static_cast<std::uint16_t>(data.size()), connection};
    frames.append(reinterpret_cast<const char*>(&header), sizeof(header)).append(data);
  };
  for (std::uint32_t c = 1; c <= kLive; ++c) {
    add(qemud_link::kOpen, c);
    add(qemud_link::kData, c, "hw-control");
  }
  for (std::uint32_t cycle = 0; cycle < kCycles; ++cycle) {
    add(qemud_link::kClose, 1 + cycle);
    add(qemud_link::kOpen, kLive + 1 + cycle);
    add(qemud_link::kData, kLive + 1 + cycle, "hw-control");
  }
  for (std::uint32_t c = kCycles + 1; c < kLast; ++c) {
    add(qemud_link::kClose, c);
  }
  add(qemud_link::kOpen, kLast);
  add(qemud_link::kData, kLast, "hw-control");
  ASSERT_EQ(tools::send_whole(qemud, frames.data(), frames.size()), frames.size());
  reader.join();
  ASSERT_TRUE(ended) << "the last handshake was not answered";
  std::printf("%u of %u opens closed at once by the host\n", refused, kLast);
  EXPECT_EQ(refused, 0U);
  EXPECT_THAT(linked.run->records("link-end"), ::testing::IsEmpty());
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, ConnectionsThatComeFasterThanTheRelayAnswersHoldNoThreadAndAtMostItsBound) {
  // Each of the relay's answers takes a tenth of a second here, so its
  // side of a connection outlives the machine's, which opens and closes
  // 3,000 at once: the relay holds at most its bound of them open (the
  // rest wait in its backlog), and none holds a thread.
  LinkedRun linked({"--timeout=600", "--qemud=split"});
  const int qemud = linked.connect("qemud");
  ASSERT_GE(qemud, 0) << linked.run->error_output();
  const pid_t host = linked.run->sandbox_pid();
  // The baseline once a first connection has crossed and ended, as the
  // host records it: the machine's connect returns before the link has
  // accepted it, so only then is the link's own descriptor in the count.
  send_qemud(qemud, qemud_link::kOpen, 1);
  send_qemud(qemud, qemud_link::kData, 1, "hw-control");
  ASSERT_TRUE(linked.run->wait_for("qemud-connect", 1, 600));
  send_qemud(qemud, qemud_link::kClose, 1);
  ASSERT_TRUE(linked.run->wait_for("close", 1, 600));
  const HostUse before = harness::host_use(host);
  const std::vector<std::string> descriptors_before = harness::descriptor_targets(host);
  ASSERT_EQ(before.relay_threads, 1);
  HostUse most = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      const HostUse now = harness::host_use(host);
      most.threads = std::max(most.threads, now.threads);
      most.descriptors = std::max(most.descriptors, now.descriptors);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The answers the host sends back are read beside it, so that its sends
  // never wait for this test.
  std::thread drain([&] {
    while (next_frame(qemud).kind >= 0) {
    }
  });
  constexpr std::uint32_t kConnections = 3000;
  for (std::uint32_t connection = 2; connection <= kConnections + 1; ++connection) {
    send_qemud(qemud, qemud_link::kOpen, connection);
    send_qemud(qemud, qemud_link::kData, connection, "hw-control");
    send_qemud(qemud, qemud_link::kClose, connection);
  }
  // Every connection answered and ended, as the host records it: waited
  // for as a fact, as long as the run may last.
  const bool ended = linked.run->wait_for("close", kConnections + 1, 600);
  done = true;
  sampler.join();
  const HostUse after = harness::host_use(host);
  (void)shutdown(qemud, SHUT_RDWR);
  drain.join();
  std::printf("threads %ld -> at most %ld -> %ld, descriptors %d -> at most %d -> %d over 3,000 connections\n",
              before.threads, most.threads, after.threads, before.descriptors, most.descriptors, after.descriptors);
  EXPECT_TRUE(ended);
  EXPECT_EQ(most.threads, before.threads) << "a connection took a thread of its own";
  // The link's side of at most 64, the relay's of at most its bound.
  EXPECT_LE(most.descriptors, before.descriptors + static_cast<int>(qemud_link::kMaxConnections) +
                                  static_cast<int>(emuhost::QemudRelay::kMaxClients));
  EXPECT_GT(most.descriptors, before.descriptors + static_cast<int>(qemud_link::kMaxConnections))
      << "the relay never held more than the machine's 64 open: the answers did not outlive the connections";
  EXPECT_EQ(after.descriptors, before.descriptors)
      << "before:\n  " << ::testing::PrintToString(descriptors_before) << "\nafter:\n  "
      << ::testing::PrintToString(harness::descriptor_targets(host));
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, MemoryAndDescriptorsComeBackAfterThePipeLinkEnds) {
  LinkedRun linked({kLongRun});
  const int pipe = linked.connect("pipe");
  const int qemud = linked.connect("qemud");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  ASSERT_GE(qemud, 0);
  (void)shutdown(pipe, SHUT_RDWR);
  ASSERT_TRUE(linked.run->wait_for("link-end", 1, 10));
  const pid_t host = linked.run->sandbox_pid();
  std::uint32_t connection = 1;
  const auto handshakes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_GE(handshake_ms(qemud, connection++), 0);
    }
  };
  // Sampled once the host has recorded every connection's end: the relay
  // closes its side before it records it, so none is still closing.
  const auto settled = [&] {
    EXPECT_TRUE(linked.run->wait_for("close", connection - 1, kLongRunS));
    return harness::host_use(host);
  };
  handshakes(2000);
  const HostUse early = settled();
  handshakes(20'000);
  const HostUse late = settled();
  std::printf("resident memory %ld -> %ld kB, descriptors %d -> %d over 20,000 handshakes\n", early.rss_kb, late.rss_kb,
              early.descriptors, late.descriptors);
#if !defined(ORVANE_SANITIZED)
  // 48 bytes kept per handshake would be 960 kB.
  EXPECT_LT(late.rss_kb - early.rss_kb, 256);
#endif
  EXPECT_EQ(late.descriptors, early.descriptors);
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, MachineThatTakesNoAnswersForTheSendDeadlineLosesItsLink) {
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t channel)> frames;  // sent, and nothing read after them
  };
  const auto header_bytes = [](const pipe_link::FrameHeader& header) {
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
  };
  const std::vector<Case> cases{
      {"polls answered at once",
       [&](std::uint32_t channel) {
         std::string bytes;
         for (std::uint32_t i = 0; i < 50'000; ++i) {
           bytes += header_bytes({pipe_link::kPoll, {}, channel, 100 + i, 0, 0});
         }
         return bytes;
       }},
      {"waiting reads answered once the channel is readable",
       [&](std::uint32_t channel) {
         std::string bytes;
         for (std::uint32_t i = 0; i < 64; ++i) {
           bytes += header_bytes(
               {pipe_link::kRead, {}, channel, 100 + i, static_cast<std::int32_t>(pipe_link::kMaxRead), 0});
         }
         const std::string batch = batched_requests();
         bytes += header_bytes({pipe_link::kWrite, {}, channel, 99, 0, static_cast<std::uint32_t>(batch.size())});
         return bytes + batch;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedRun linked({"--timeout=120"});
    const int pipe = linked.connect("pipe");
    ASSERT_GE(pipe, 0) << linked.run->error_output();
    const std::uint32_t channel = machine::open_channel(pipe, "QemuMiscPipe", 1);
    ASSERT_NE(channel, 0U);
    const std::string frames = c.frames(channel);
    std::thread flood([&] { (void)tools::send_whole(pipe, frames.data(), frames.size()); });
    // The link's end is waited for as a fact, for as long as the run may
    // last: how soon it comes after the deadline is the machine's load.
    const bool ended = linked.run->wait_for("link-end", 1, 110);
    (void)shutdown(pipe, SHUT_RDWR);
    flood.join();
    ASSERT_TRUE(ended) << "the link outlived a machine that read nothing";
    EXPECT_EQ(linked.run->records("link-end")[0]["reason"], "the machine does not take its answers");
    EXPECT_THAT(linked.run->records("guest-timeout"), ::testing::IsEmpty()) << "the link ended before the run";
    EXPECT_TRUE(linked.run->wait_for("close", 1, 60, {{"channel", channel}})) << "its channels are released";
    EXPECT_EQ(linked.run->stop(), 124);
  }
}

TEST(MachineLinkBounds, QemudMachineThatTakesNoFramesForTheSendDeadlineLosesItsLink) {
  // Rounds of 32 handshakes, each round's connections closed once the
  // relay has taken them (its record says so), so that the link refuses
  // none: the frames the host sends are the relay's answers alone, which
  // the link forwards as it reads them from the relay, into a stream the
  // machine never reads. Once that stream is full for the send deadline,
  // the link ends with the reason, and its relay connections are closed.
  LinkedRun linked({"--timeout=120"});
  const int qemud = linked.connect("qemud");
  ASSERT_GE(qemud, 0) << linked.run->error_output();
  constexpr std::uint32_t kRound = 32;
  std::uint32_t next = 1;
  for (int round = 0; round < 200; ++round) {
    for (std::uint32_t i = 0; i < kRound; ++i) {
      send_qemud(qemud, qemud_link::kOpen, next + i);
      send_qemud(qemud, qemud_link::kData, next + i, "hw-control");
    }
    // Taken by the relay, or the link has ended: waited for as a fact, the
    // limit a backstop (once the link is held by its send to the machine,
    // the relay takes nothing more, and its end comes at the deadline).
    bool taken = false;
    bool link_ended = false;
    for (int i = 0; i < 6000 && !taken && !link_ended; ++i) {
      taken = linked.run->records("qemud-connect").size() >= next + kRound - 1;
      link_ended = !linked.run->records("link-end").empty();
      if (!taken && !link_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!taken) {
      break;
    }
    for (std::uint32_t i = 0; i < kRound; ++i) {
      send_qemud(qemud, qemud_link::kClose, next + i);
    }
    next += kRound;
  }
  // The link's end is waited for as a fact, for as long as the run may
  // last: how soon it comes after the deadline is the machine's load.
  const bool ended = linked.run->wait_for("link-end", 1, 110);
  (void)shutdown(qemud, SHUT_RDWR);
  ASSERT_TRUE(ended) << "the link outlived a machine that took no frames";
  EXPECT_EQ(linked.run->records("link-end")[0]["reason"], "the machine does not take its frames");
  EXPECT_THAT(linked.run->records("guest-timeout"), ::testing::IsEmpty()) << "the link ended before the run";
  // Every channel the relay was given ends with the link: waited for as a
  // fact, the limit a backstop.
  const auto channels = [&](const char* kind) {
    std::set<unsigned> found;
    for (const auto& event : linked.run->records(kind)) {
      if (event.contains("channel")) {
        found.insert(event["channel"].get<unsigned>());
      }
    }
    return found;
  };
  const std::set<unsigned> connected = channels("qemud-connect");
  std::vector<unsigned> open(connected.begin(), connected.end());
  for (int i = 0; i < 600 && !open.empty(); ++i) {
    const std::set<unsigned> closed = channels("close");
    std::erase_if(open, [&](unsigned c) { return closed.count(c) != 0; });
    if (!open.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_FALSE(connected.empty());
  EXPECT_THAT(open, ::testing::IsEmpty()) << "channels of the relay that outlived the link";
  EXPECT_EQ(linked.run->stop(), 124);
}

TEST(MachineLinkBounds, RunEndsAtItsTimeoutWhileTheMachineFloodsBothLinksAndReadsNothing) {
  constexpr double kTimeoutS = 4;
  const auto start = Clock::now();
  LinkedRun linked({"--timeout=4"});
  const int pipe = linked.connect("pipe");
  const int qemud = linked.connect("qemud");
  ASSERT_GE(pipe, 0) << linked.run->error_output();
  ASSERT_GE(qemud, 0);
  // Batched requests on sixteen channels with reads behind them, answered
  // into a stream nobody reads, and qemud data for every connection the
  // link takes.
  std::string frames;
  const std::string batch = batched_requests();
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint32_t channel = machine::open_channel(pipe, "QemuMiscPipe", 1 + 2 * i);
    ASSERT_NE(channel, 0U);
    for (std::uint32_t j = 0; j < 4; ++j) {
      const std::uint32_t request = 100 + 10 * i + 2 * j;
      const pipe_link::FrameHeader write{pipe_link::kWrite, {}, channel,
                                         request,           0,  static_cast<std::uint32_t>(batch.size())};
      const pipe_link::FrameHeader read{
          pipe_link::kRead, {}, channel, request + 1, static_cast<std::int32_t>(pipe_link::kMaxRead), 0};
      frames.append(reinterpret_cast<const char*>(&write), sizeof(write)).append(batch);
      frames.append(reinterpret_cast<const char*>(&read), sizeof(read));
    }
  }
  std::string qemud_frames;
  const std::string data(qemud_link::kMaxPayload, 'x');
  for (std::uint32_t c = 1; c <= qemud_link::kMaxConnections; ++c) {
    const qemud_link::FrameHeader open{qemud_link::kOpen, 0, 0, c};
    qemud_frames.append(reinterpret_cast<const char*>(&open), sizeof(open));
  }
  for (int round = 0; round < 64; ++round) {
    for (std::uint32_t c = 1; c <= qemud_link::kMaxConnections; ++c) {
      const qemud_link::FrameHeader bytes{qemud_link::kData, 0, qemud_link::kMaxPayload, c};
      qemud_frames.append(reinterpret_cast<const char*>(&bytes), sizeof(bytes)).append(data);
    }
  }
  // Sent from threads of their own, which end when the host closes the streams.
  std::thread pipe_flood([&] { (void)tools::send_whole(pipe, frames.data(), frames.size()); });
  std::thread qemud_flood([&] { (void)tools::send_whole(qemud, qemud_frames.data(), qemud_frames.size()); });
  const int status = linked.run->wait_exit(60);
  const double ended = seconds_since(start);
  for (const int fd : {pipe, qemud}) {
    (void)shutdown(fd, SHUT_RDWR);
  }
  pipe_flood.join();
  qemud_flood.join();
  std::printf("the run ended %.2f s after it started, with a time-out of %.0f s\n", ended, kTimeoutS);
  // It ended by its time-out, and nothing the machine did held up its end
  // (the wait above is only a backstop; the figure printed is no verdict).
  EXPECT_EQ(status, 124) << linked.run->error_output();
  EXPECT_THAT(linked.run->records("guest-timeout"), SizeIs(1));
  EXPECT_THAT(linked.run->records("sandbox-end"), SizeIs(1));
}

}  // namespace
