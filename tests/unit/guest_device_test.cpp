// The guest link's pipe device below the machine: its operations called as
// libfuse calls them, with a fake kernel (tests/fakes/fake_cuse.h) keeping
// each reply, and the pipe port a socket pair whose other end the test
// reads and answers as the host would. Each share and its reserve, the
// turns between users, withdrawal on an interrupt, the link's end and each
// check of the host's answers.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_cuse.h"
#include "vm/guest_link/pipe_device.h"
#include "wire/link_frame.h"

namespace {

using guest_link::Caller;
using pipe_link::FrameHeader;
using Reply = fuse_req::Reply;
namespace device = guest_link::device;
namespace pipe_client = guest_link::pipe_client;

// Process numbers above the kernel's largest, so that none is a thread of
// another: each is its own process.
constexpr pid_t kFirstPid = 5'000'000;
constexpr Caller kRoot{kFirstPid, 0};
constexpr Caller user(uid_t uid, int process = 0) {
  return Caller{kFirstPid + static_cast<pid_t>(uid * 100 + process), uid};
}

struct Sent {
  FrameHeader header;
  std::string payload;
};

class GuestDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    guest_end_ = ends[0];
    host_end_ = ends[1];
    ASSERT_EQ(fcntl(guest_end_, F_SETFL, O_NONBLOCK), 0);
    device_ = std::make_unique<device::Device>();
    device_->link.device = device_.get();
    device_->link.port.fd = guest_end_;
    device_->link.port.name = "the test's port";
    handles_before_ = fake_cuse::live_pollhandles();
  }
  void TearDown() override {
    (void)close(guest_end_);
    if (host_end_ >= 0) {
      (void)close(host_end_);
    }
  }
  // A new device and link, for the next case of a table.
  void restart() {
    TearDown();
    requests_.clear();
    inbox_.clear();
    last_channel_ = 0;
    SetUp();
  }

  // --- The kernel's side ---------------------------------------------------
  fuse_req& request(Caller who) {
    auto& req = *requests_.emplace_back(std::make_unique<fuse_req>());
    req.ctx.pid = who.process;
    req.ctx.uid = who.user;
    req.userdata = device_.get();
    return req;
  }
  static fuse_file_info file(std::uint64_t channel) {
    fuse_file_info fi{};
    fi.fh = channel;
    return fi;
  }
  // What the loop does after each of the kernel's requests.
  void after() {
    device::finish_interrupted(*device_);
    turn();
  }
  fuse_req& open(Caller who) {
    fuse_req& req = request(who);
    fuse_file_info fi{};
    device::operations().open(&req, &fi);
    after();
    return req;
  }
  fuse_req& read(Caller who, std::uint64_t channel, std::size_t size, int flags = O_RDWR) {
    fuse_req& req = request(who);
    fuse_file_info fi = file(channel);
    fi.flags = flags;
    device::operations().read(&req, size, 0, &fi);
    after();
    return req;
  }
  fuse_req& write(Caller who, std::uint64_t channel, const std::string& bytes) {
    fuse_req& req = request(who);
    fuse_file_info fi = file(channel);
    device::operations().write(&req, bytes.data(), bytes.size(), 0, &fi);
    after();
    return req;
  }
  fuse_req& poll(Caller who, std::uint64_t channel, fuse_pollhandle* handle) {
    fuse_req& req = request(who);
    fuse_file_info fi = file(channel);
    device::operations().poll(&req, &fi, handle);
    after();
    return req;
  }
  fuse_req& release(Caller who, std::uint64_t channel) {
    fuse_req& req = request(who);
    fuse_file_info fi = file(channel);
    device::operations().release(&req, &fi);
    after();
    return req;
  }
  void interrupt(fuse_req& req) {
    ASSERT_TRUE(fake_cuse::interrupt(req)) << "the device registered no interrupt on a request that waits";
    after();
  }

  // One turn of the link's loop for the port: as much as poll says moves.
  void turn() {
    for (int i = 0; i < 1000; ++i) {
      pollfd entry = pipe_client::poll_entry(device_->link, 0);
      if (entry.fd < 0 || ::poll(&entry, 1, 0) != 1) {
        return;
      }
      pipe_client::polled(device_->link, entry.revents, 0);
    }
  }

  // --- The host's side -----------------------------------------------------
  // The whole frames the guest has sent since the last call.
  std::vector<Sent> host_takes() {
    turn();
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(host_end_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      inbox_.append(buf, static_cast<std::size_t>(n));
      turn();  // room in the socket lets the port write more
    }
    std::vector<Sent> frames;
    for (;;) {
      const auto frame =
          link_frame::next_frame<FrameHeader>(std::span<const char>(inbox_.data(), inbox_.size()), pipe_link::kMaxWrite,
                                              [](const FrameHeader&) { return ""; });
      if (frame.status != link_frame::Status::kWhole) {
        break;
      }
      frames.push_back({frame.header, std::string(frame.payload.data(), frame.payload.size())});
      inbox_.erase(0, frame.size);
    }
    return frames;
  }
  Sent host_takes_one() {
    std::vector<Sent> frames = host_takes();
    EXPECT_EQ(frames.size(), 1U);
    return frames.empty() ? Sent{} : frames.front();
  }
  void host_sends(pipe_link::Kind kind, std::uint32_t channel, std::uint32_t request, std::int32_t value,
                  const std::string& payload = "") {
    const FrameHeader header{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())};
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    bytes += payload;
    ASSERT_EQ(::write(host_end_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    turn();
  }
  void host_answers(const Sent& to, std::int32_t value, const std::string& payload = "") {
    host_sends(pipe_link::kAnswer, to.header.channel, to.header.request, value, payload);
  }
  // A channel opened by `who` and answered by the host; 0 when refused.
  std::uint64_t opened(Caller who) {
    fuse_req& req = open(who);
    if (req.replies != 0) {
      return 0;
    }
    const Sent asked = host_takes_one();
    EXPECT_EQ(asked.header.kind, pipe_link::kOpen);
    host_sends(pipe_link::kAnswer, ++last_channel_, asked.header.request, 0);
    EXPECT_EQ(req.reply, Reply::kOpen);
    return req.fi.fh;
  }
  void host_leaves() {
    (void)close(host_end_);
    host_end_ = -1;
    turn();
  }
  // The host's end stops reading: the port's and the socket's room fill
  // with one write after another, and the rest waits in the link's queues.
  void fill_the_port(Caller who, std::uint64_t channel) {
    const std::string big(pipe_link::kMaxWrite, 'f');
    while (pipe_client::unsent_total(device_->link) == 0) {
      ASSERT_EQ(write(who, channel, big).replies, 0) << "a write refused before the port filled";
    }
  }

  int guest_end_ = -1;
  int host_end_ = -1;
  std::unique_ptr<device::Device> device_;
  std::deque<std::unique_ptr<fuse_req>> requests_;
  std::string inbox_;
  std::uint32_t last_channel_ = 0;
  int handles_before_ = 0;
};

TEST_F(GuestDevice, EachOperationCrossesAsItsFrameAndTheAnswerIsTheReply) {
  const std::uint64_t channel = opened(kRoot);
  ASSERT_EQ(channel, 1U);

  fuse_req& wrote = write(kRoot, channel, "hello");
  const Sent w = host_takes_one();
  EXPECT_EQ(w.header.kind, pipe_link::kWrite);
  EXPECT_EQ(w.header.channel, channel);
  EXPECT_EQ(w.payload, "hello");
  host_answers(w, 5);
  EXPECT_EQ(wrote.reply, Reply::kWrite);
  EXPECT_EQ(wrote.count, 5U);

  // A larger buffer asks the host for one pipe-link read's bytes.
  fuse_req& got = read(kRoot, channel, 1U << 20U);
  const Sent r = host_takes_one();
  EXPECT_EQ(r.header.kind, pipe_link::kRead);
  EXPECT_EQ(r.header.value, static_cast<std::int32_t>(pipe_link::kMaxRead));
  EXPECT_EQ(got.replies, 0) << "a read waits for the host";
  host_answers(r, 3, "abc");
  EXPECT_EQ(got.reply, Reply::kBuf);
  EXPECT_EQ(got.bytes, "abc");

  fuse_req& polled = poll(kRoot, channel, nullptr);
  const Sent p = host_takes_one();
  EXPECT_EQ(p.header.value, 0) << "a poll without a handle asks not to be told";
  host_answers(p, pipe_link::kPollReadable);
  EXPECT_EQ(polled.revents, static_cast<unsigned>(POLLIN | POLLOUT));

  fuse_req& released = release(kRoot, channel);
  const Sent c = host_takes_one();
  EXPECT_EQ(c.header.kind, pipe_link::kRelease);
  host_answers(c, 0);
  EXPECT_EQ(released.reply, Reply::kErr);
  EXPECT_EQ(released.error, 0);
  EXPECT_TRUE(device_->shares.empty()) << "nothing held once all is answered";
}

TEST_F(GuestDevice, ANonBlockingReadAsksWhetherBytesAreThereAndNeverWaits) {
  const std::uint64_t channel = opened(kRoot);
  fuse_req& empty = read(kRoot, channel, 8, O_RDWR | O_NONBLOCK);
  const Sent first = host_takes_one();
  EXPECT_EQ(first.header.kind, pipe_link::kPoll);
  EXPECT_EQ(first.header.value, 0) << "it asks not to be told: nothing may wait at the host";
  host_answers(first, 0);
  EXPECT_EQ(empty.error, EAGAIN);

  fuse_req& ready = read(kRoot, channel, 8, O_RDWR | O_NONBLOCK);
  const Sent poll = host_takes_one();
  host_answers(poll, pipe_link::kPollReadable);
  const Sent asked = host_takes_one();
  EXPECT_EQ(asked.header.kind, pipe_link::kRead);
  EXPECT_EQ(asked.header.value, 8);
  host_answers(asked, 2, "ok");
  EXPECT_EQ(ready.reply, Reply::kBuf);
  EXPECT_EQ(ready.bytes, "ok");
  EXPECT_EQ(device_->shares.at(0).waiting, 0U);
}

TEST_F(GuestDevice, ChannelsAreSharedByUserWhateverProcessOpensWithRootsReserveKept) {
  // One user from four processes: its share is the user's, not each one's.
  for (std::size_t i = 0; i < device::kChannelShare; ++i) {
    ASSERT_NE(opened(user(1000, static_cast<int>(i % 4))), 0U) << "open " << i;
  }
  fuse_req& past = open(user(1000, 7));
  EXPECT_EQ(past.reply, Reply::kErr);
  EXPECT_EQ(past.error, EMFILE);
  EXPECT_THAT(host_takes(), ::testing::IsEmpty()) << "a refused open never reaches the host";

  // Other users together stop short of root's reserve.
  const std::size_t others = pipe_link::kMaxChannels - device::kChannelReserve - device::kChannelShare;
  for (std::size_t i = 0; i < others; ++i) {
    ASSERT_NE(opened(user(static_cast<uid_t>(1001 + i / device::kChannelShare))), 0U) << "open " << i;
  }
  EXPECT_EQ(open(user(1010)).error, EMFILE) << "a new user may not take the reserve";
  for (std::size_t i = 0; i < device::kChannelReserve; ++i) {
    ASSERT_NE(opened(kRoot), 0U) << "root's open " << i;
  }

  // A release gives its user's channel back.
  const Sent closing = (release(user(1000), 1), host_takes_one());
  host_answers(closing, 0);
  EXPECT_NE(opened(user(1000, 9)), 0U);
}

TEST_F(GuestDevice, WaitingRequestsAreSharedByUserWithRootsReserveKept) {
  std::vector<std::uint64_t> channels;
  const std::size_t users = (pipe_link::kMaxWaiting - device::kWaitingReserve) / device::kWaitingShare;
  for (std::size_t u = 0; u <= users; ++u) {
    channels.push_back(opened(user(static_cast<uid_t>(2000 + u))));
  }
  const std::uint64_t roots = opened(kRoot);
  for (std::size_t u = 0; u < users; ++u) {
    for (std::size_t i = 0; i < device::kWaitingShare; ++i) {
      ASSERT_EQ(read(user(static_cast<uid_t>(2000 + u), static_cast<int>(i % 3)), channels[u], 4).replies, 0);
    }
    fuse_req& past = read(user(static_cast<uid_t>(2000 + u)), channels[u], 4);
    EXPECT_EQ(past.error, EAGAIN) << "user " << u << " past its share";
  }
  EXPECT_EQ(read(user(static_cast<uid_t>(2000 + users)), channels[users], 4).error, EAGAIN)
      << "a user with none waiting may not take root's reserve";
  (void)host_takes();
  fuse_req& seedwells = read(kRoot, roots, 4);
  EXPECT_EQ(seedwells.replies, 0);
  const std::vector<Sent> sent = host_takes();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header.channel, roots);
  // A release goes to the host whatever its user's waiting share.
  EXPECT_EQ(release(user(2000), channels[0]).replies, 0);
  const std::vector<Sent> released = host_takes();
  ASSERT_EQ(released.size(), 1U);
  EXPECT_EQ(released[0].header.kind, pipe_link::kRelease);
}

TEST_F(GuestDevice, WriteBytesQueuedAreSharedByUserWithRoomForRootAndForAUserWithNone) {
  const std::uint64_t flooding = opened(user(3000));
  const std::uint64_t roots = opened(kRoot);
  std::vector<std::uint64_t> others;
  for (uid_t u = 3001; u < 3050; ++u) {
    others.push_back(opened(user(u)));
  }
  fill_the_port(user(3000), flooding);
  const std::string big(pipe_link::kMaxWrite, 'x');
  // Its processes together stop at the user's share.
  int taken = 0;
  while (write(user(3000, taken % 5), flooding, big).replies == 0) {
    ++taken;
    ASSERT_LT(taken, 100);
  }
  EXPECT_EQ(requests_.back()->error, EAGAIN);
  EXPECT_EQ(pipe_client::unsent(device_->link, 3000), device::kUnsentShare);
  // Other users fill what is left to users with some queued...
  std::size_t first_short = others.size();
  for (std::size_t i = 0; i < others.size() && first_short == others.size(); ++i) {
    const auto uid = static_cast<uid_t>(3001 + i);
    while (write(user(uid), others[i], big).replies == 0) {
    }
    if (pipe_client::unsent(device_->link, uid) < device::kUnsentShare) {
      first_short = i;
    }
  }
  ASSERT_LT(first_short + 1, others.size()) << "the users' writes never reached the link's bound";
  EXPECT_EQ(pipe_client::unsent_total(device_->link) - pipe_client::unsent(device_->link, 3001 + first_short),
            device::kUnsentBound - device::kUnsentReserve - device::kUnsentKept);
  // ... then one with none queued still finds the room kept, and root its
  // reserve.
  const auto fresh = static_cast<uid_t>(3002 + first_short);
  EXPECT_EQ(write(user(fresh), others[first_short + 1], big).replies, 0) << "no room kept for a user with none queued";
  EXPECT_EQ(write(user(fresh), others[first_short + 1], big).error, EAGAIN);
  // Users with none queued take the kept room in turn, up to root's reserve.
  std::size_t next = first_short + 2;
  while (next < others.size() && write(user(static_cast<uid_t>(3001 + next)), others[next], big).replies == 0) {
    ++next;
  }
  ASSERT_LT(next, others.size()) << "the users never reached root's reserve";
  EXPECT_EQ(pipe_client::unsent_total(device_->link), device::kUnsentBound - device::kUnsentReserve);
  EXPECT_EQ(write(kRoot, roots, std::string(20, 'r')).replies, 0) << "root's request finds its reserve";
}

// A flood's sender, and a caller whose request must not wait behind it.
struct Turn {
  Caller flooder;
  Caller asker;
};

TEST_F(GuestDevice, UsersAndTheirProcessesTakeTurnsSoAFloodDelaysAnotherByOneFrame) {
  const std::vector<std::pair<const char*, Turn>> cases{
      {"another user", Turn{user(4000), user(4001)}},
      {"root", Turn{user(4000), kRoot}},
      {"another process of the same user", Turn{user(4000, 1), user(4000, 2)}},
  };
  for (const auto& [name, turn] : cases) {
    SCOPED_TRACE(name);
    if (&turn != &cases.front().second) {
      restart();
    }
    const std::uint64_t flooding = opened(turn.flooder);
    const std::uint64_t asking = opened(turn.asker);
    fill_the_port(turn.flooder, flooding);
    // The flood, from several processes of the flooder's user, within its
    // share of queued bytes (so that a process of the same user may ask).
    const std::string big(pipe_link::kMaxWrite / 4, 'f');
    for (int process = 0; process < 5; ++process) {
      const Caller from{turn.flooder.process + 10 + process, turn.flooder.user};
      ASSERT_EQ(write(from, flooding, big).replies, 0);
    }
    std::size_t queued = 0;
    for (const auto& [pid, frames] : device_->link.queues.at(turn.flooder.user).processes) {
      queued += frames.size();
    }
    ASSERT_GE(queued, 5U);
    const std::size_t in_port = requests_.size() - 2 - queued;  // opens aside, the flood's frames gone to the port
    ASSERT_EQ(write(turn.asker, asking, "get_random=512").replies, 0);
    std::size_t ahead = 0;
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      for (const Sent& frame : host_takes()) {
        if (frame.header.channel == asking) {
          seen = true;
          break;
        }
        ++ahead;
      }
    }
    ASSERT_TRUE(seen);
    EXPECT_LE(ahead, in_port + 1) << "the request waited behind more than one of the flood's frames";
  }
}

TEST_F(GuestDevice, InterruptsTakeBackWhatHasNotGoneAndEndAtTheHostWhatHas) {
  const std::uint64_t flooding = opened(user(5000));
  const std::uint64_t mine = opened(user(5001));
  fill_the_port(user(5000), flooding);
  const std::size_t queued_before = pipe_client::unsent_total(device_->link);
  // More interrupted requests than a share: each gives its place back.
  for (std::size_t i = 0; i < 2 * device::kWaitingShare; ++i) {
    fuse_req& req = read(user(5001), mine, 4);
    ASSERT_EQ(req.replies, 0) << "read " << i;
    interrupt(req);
    ASSERT_EQ(req.error, EINTR);
    fuse_req& wrote = write(user(5001), mine, std::string(1000, 'w'));
    ASSERT_EQ(wrote.replies, 0) << "write " << i;
    interrupt(wrote);
    ASSERT_EQ(wrote.error, EINTR);
  }
  EXPECT_EQ(pipe_client::unsent(device_->link, 5001), 0U) << "a withdrawn write's bytes stay queued";
  EXPECT_EQ(pipe_client::unsent_total(device_->link), queued_before);
  EXPECT_EQ(device_->shares.at(5001).waiting, 0U);
  // An open taken back holds no channel.
  fuse_req& opening = open(user(5001));
  interrupt(opening);
  EXPECT_EQ(opening.error, EINTR);
  EXPECT_EQ(device_->shares.at(5001).channels, 1U);

  // A read that reached the host is ended there.
  (void)host_takes();
  fuse_req& waiting = read(kRoot, opened(kRoot), 4);
  const Sent asked = host_takes_one();
  interrupt(waiting);
  const Sent ended = host_takes_one();
  EXPECT_EQ(ended.header.kind, pipe_link::kInterrupt);
  EXPECT_EQ(ended.header.request, asked.header.request);
  host_answers(asked, -EINTR);
  EXPECT_EQ(waiting.error, EINTR);
}

TEST_F(GuestDevice, AnOpenThatFailsOrWhoseCallerWentHoldsNothing) {
  fuse_req& refused = open(user(6000));
  host_answers(host_takes_one(), -ENFILE);
  EXPECT_EQ(refused.error, ENFILE);
  EXPECT_EQ(device_->shares.count(6000), 0U);

  fuse_req& gone = open(user(6000));
  gone.gone = true;  // interrupted, and the kernel let it go before the answer
  const Sent asked = host_takes_one();
  host_sends(pipe_link::kAnswer, 44, asked.header.request, 0);
  const Sent release = host_takes_one();
  EXPECT_EQ(release.header.kind, pipe_link::kRelease) << "the host's channel is given back";
  EXPECT_EQ(release.header.channel, 44U);
  host_answers(release, 0);
  EXPECT_TRUE(device_->shares.empty());
  EXPECT_TRUE(device_->channels.empty());
}

TEST_F(GuestDevice, PollsKeepOneHandleAChannelAndTheLinksEndWakesAndRefusesAll) {
  const std::uint64_t channel = opened(kRoot);
  poll(kRoot, channel, fake_cuse::new_pollhandle());
  host_answers(host_takes_one(), 0);
  poll(kRoot, channel, fake_cuse::new_pollhandle());
  const Sent second = host_takes_one();
  host_answers(second, 0);
  EXPECT_EQ(fake_cuse::live_pollhandles(), handles_before_ + 1) << "a later poll frees the earlier handle";
  fuse_req& waiting = read(kRoot, channel, 8);
  (void)host_takes();

  const int notified = fake_cuse::notified_pollhandles();
  host_leaves();
  EXPECT_EQ(fake_cuse::notified_pollhandles(), notified + 1) << "a poller without a time-out is woken";
  EXPECT_EQ(fake_cuse::live_pollhandles(), handles_before_);
  EXPECT_EQ(waiting.error, EIO);
  EXPECT_EQ(poll(kRoot, channel, nullptr).revents, static_cast<unsigned>(POLLERR | POLLHUP));
  EXPECT_EQ(open(kRoot).error, ENODEV);
  EXPECT_EQ(write(kRoot, channel, "x").error, EIO);
}

TEST_F(GuestDevice, ANotifyingPollIsToldOnceWhenItsChannelBecomesReadable) {
  const std::uint64_t channel = opened(kRoot);
  fuse_pollhandle* handle = fake_cuse::new_pollhandle();
  poll(kRoot, channel, handle);
  const Sent asked = host_takes_one();
  EXPECT_EQ(asked.header.value, pipe_link::kPollNotify);
  host_answers(asked, 0);
  const int notified = fake_cuse::notified_pollhandles();
  host_sends(pipe_link::kReadable, static_cast<std::uint32_t>(channel), asked.header.request, 0);
  EXPECT_EQ(fake_cuse::notified_pollhandles(), notified + 1);
  EXPECT_EQ(fake_cuse::live_pollhandles(), handles_before_);
}

// Each answer is checked against the request it answers: anything else is a
// host this guest cannot speak with, and the link ends.
TEST_F(GuestDevice, AnswersOutsideWhatTheirRequestMayBeGivenEndTheLink) {
  struct Case {
    const char* name;
    pipe_link::Kind kind;  // of the request answered
    std::int32_t value;
    std::string payload;
    std::uint32_t channel;  // of the answer; 0 for the request's own
  };
  const std::vector<Case> cases{
      {"a read given more than it asked", pipe_link::kRead, 9, std::string(9, 'b'), 0},
      {"a read's count not its bytes", pipe_link::kRead, 4, "ab", 0},
      {"a read's error with bytes", pipe_link::kRead, -EIO, "ab", 0},
      {"the smallest integer as an error", pipe_link::kRead, INT32_MIN, "", 0},
      {"an error past the kernel's", pipe_link::kWrite, -4096, "", 0},
      {"a write answered more than it sent", pipe_link::kWrite, 6, "", 0},
      {"a write answered with bytes", pipe_link::kWrite, 5, "abcde", 0},
      {"a poll answered what it cannot be", pipe_link::kPoll, 2, "", 0},
      {"an answer on another channel", pipe_link::kWrite, 5, "", 77},
      {"an open answered channel 0", pipe_link::kOpen, 0, "", 0},
      {"an open answered a channel in use", pipe_link::kOpen, 0, "", 1},
      {"an open answered a positive value", pipe_link::kOpen, 3, "", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const std::uint64_t channel = opened(kRoot);
          if (c.kind == pipe_link::kRead) {
            read(kRoot, channel, 8);
          } else if (c.kind == pipe_link::kWrite) {
            write(kRoot, channel, "hello");
          } else if (c.kind == pipe_link::kPoll) {
            poll(kRoot, channel, nullptr);
          } else {
            open(kRoot);
          }
          const Sent asked = host_takes_one();
          const std::uint32_t on = c.channel != 0 || c.kind == pipe_link::kOpen ? c.channel : asked.header.channel;
          host_sends(pipe_link::kAnswer, on, asked.header.request, c.value, c.payload);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "an answer from the host");
  }
}

}  // namespace
