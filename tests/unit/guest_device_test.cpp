// The guest link's pipe device below the machine: its operations called as
// libfuse calls them, with a fake kernel (tests/fakes/fake_cuse.h) keeping
// each reply, and the pipe port a socket pair whose other end the test
// reads and answers as the host would. Each share and its reserve, the
// blocking requests that wait for room, the turns between users and root's,
// withdrawal on an interrupt, the releases that always go, the link's end
// and each check of the host's answers.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_cuse.h"
#include "tests/fakes/host_port.h"
#include "vm/guest/link/callers.h"
#include "vm/guest/link/pipe_device.h"
#include "wire/link_frame.h"

namespace {

using guest_link::Caller;
using pipe_link::FrameHeader;
using Reply = fuse_req::Reply;
namespace device = guest_link::device;
namespace pipe_client = guest_link::pipe_client;
using guest_link::kAtHost;
using guest_link::kChannels;
using guest_link::kDeviceMaxWrite;
using guest_link::kQueued;
using guest_link::kWaiting;

// Process numbers above the kernel's largest, so that none is a thread of
// another: each is its own process.
constexpr pid_t kFirstPid = 5'000'000;
constexpr Caller kRoot{kFirstPid, 0};
constexpr Caller user(uid_t uid, int process = 0) {
  return Caller{kFirstPid + static_cast<pid_t>(uid) * 100 + process, uid};
}

// A thread of the test's process that waits until it is let go.
class WaitingThread {
 public:
  WaitingThread()
      : thread_([this] {
          id_.set_value(static_cast<pid_t>(syscall(SYS_gettid)));
          go_.get_future().wait();
        }),
        tid_(id_.get_future().get()) {}
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;
  ~WaitingThread() { let_go(); }
  pid_t tid() const { return tid_; }
  void let_go() {
    if (thread_.joinable()) {
      go_.set_value();
      thread_.join();
    }
  }

 private:
  std::promise<pid_t> id_;
  std::promise<void> go_;
  std::thread thread_;
  pid_t tid_;
};

using Sent = fakes::HostFrame<FrameHeader>;

class GuestDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    guest_end_ = ends[0];
    host_.fd = ends[1];
    ASSERT_EQ(fcntl(guest_end_, F_SETFL, O_NONBLOCK), 0);
    // As deep as the machine's buffers between the port and the host (the
    // guest kernel's, the emulator's, the host's socket): what the link
    // writes may sit unseen there, ahead of every later frame.
    const int deep = 4 << 20;
    ASSERT_EQ(setsockopt(guest_end_, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof(deep)) == 0 ||
                  setsockopt(guest_end_, SOL_SOCKET, SO_SNDBUF, &deep, sizeof(deep)) == 0,
              true);
    device_ = std::make_unique<device::Device>();
    device::attach(*device_);
    device_->link.port.fd = guest_end_;
    device_->link.port.name = "the test's port";
    handles_before_ = fake_cuse::live_pollhandles();
  }
  // The host leaves, so that the link's end gives back what the device
  // still holds for the kernel (its poll handles among it).
  void TearDown() override {
    if (host_.fd >= 0) {
      host_leaves();
    }
    (void)close(guest_end_);
  }
  // A new device and link, for the next case of a table.
  void restart() {
    TearDown();
    requests_.clear();
    last_channel_ = 0;
    host_.restart();
    SetUp();
  }

  // --- The kernel's side ---------------------------------------------------
  fuse_req& request(Caller who) {
    fuse_ctx ctx{};
    ctx.pid = who.process;
    ctx.uid = who.user;
    return request(ctx);
  }
  fuse_req& request(const fuse_ctx& ctx) {
    auto& req = *requests_.emplace_back(std::make_unique<fuse_req>());
    req.ctx = ctx;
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
  fuse_req& write(Caller who, std::uint64_t channel, const std::string& bytes, int flags = O_RDWR) {
    fuse_req& req = request(who);
    fuse_file_info fi = file(channel);
    fi.flags = flags;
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
  // As the kernel sends it, once the channel's last descriptor has gone:
  // its own request, nobody's.
  fuse_req& release(std::uint64_t channel) {
    fuse_req& req = request(fake_cuse::kKernelsOwn);
    fuse_file_info fi = file(channel);
    device::operations().release(&req, &fi);
    after();
    return req;
  }
  void interrupt(fuse_req& req) {
    fake_cuse::interrupt(req);
    after();
  }

  // One turn of the link's loop for the port: as much as poll says moves.
  // (The loop's turn comes after every event, so the warm-up's answers made
  // here are taken at least once.)
  void turn() {
    for (int i = 0; i < 1000; ++i) {
      pollfd entry = pipe_client::poll_entry(device_->link, 0);
      const bool moves = entry.fd >= 0 && ::poll(&entry, 1, 0) == 1;
      device::polled(*device_, moves ? entry.revents : short{0}, 0);
      if (!moves) {
        return;
      }
    }
  }

  // --- The host's side -----------------------------------------------------
  // The whole frames the guest has sent since the last call.
  std::vector<Sent> host_takes() {
    return host_.takes([this] { turn(); });
  }
  Sent host_takes_one() {
    std::vector<Sent> frames = host_takes();
    EXPECT_EQ(frames.size(), 1U);
    return frames.empty() ? Sent{} : frames.front();
  }
  void host_sends(pipe_link::Kind kind, std::uint32_t channel, std::uint32_t request, std::int32_t value,
                  const std::string& payload = "") {
    const FrameHeader header{kind, {}, channel, request, value, static_cast<std::uint32_t>(payload.size())};
    ASSERT_TRUE(host_.sends(header, payload, [this] { turn(); }));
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
    (void)close(host_.fd);
    host_.fd = -1;
    turn();
  }
  // Takes what `take` gives, one at a time, until it refuses or `most`
  // were taken: how many were.
  template <typename Take>
  static std::size_t taken_until_refused(std::size_t most, Take take) {
    std::size_t taken = 0;
    while (taken < most && take()) {
      ++taken;
    }
    return taken;
  }

  // The host answers nothing: the window fills with one write after
  // another, and the rest waits in the link's queues.
  void fill_the_port(Caller who, std::uint64_t channel) {
    const std::string big(kDeviceMaxWrite, 'f');
    while (pipe_client::unsent_total(device_->link) == 0) {
      ASSERT_EQ(write(who, channel, big).replies, 0) << "a write refused before the port filled";
    }
  }

  int guest_end_ = -1;
  fakes::HostPort<FrameHeader> host_{pipe_link::kMaxWrite};
  std::unique_ptr<device::Device> device_;
  std::deque<std::unique_ptr<fuse_req>> requests_;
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

  fuse_req& released = release(channel);
  const Sent c = host_takes_one();
  EXPECT_EQ(c.header.kind, pipe_link::kRelease);
  host_answers(c, 0);
  EXPECT_EQ(released.reply, Reply::kErr);
  EXPECT_EQ(released.error, 0);
  EXPECT_TRUE(device_->shares.empty()) << "nothing held once all is answered";
  EXPECT_EQ(pipe_client::in_flight(device_->link), 0U) << "every frame answered is known taken";
}

// Several readers of one O_NONBLOCK descriptor: each read crosses as one
// that may not wait, so whichever reader the bytes go to, the others are
// answered at once.
TEST_F(GuestDevice, NonBlockingReadsOfOneChannelNeverWaitWhoeverTakesTheBytes) {
  const std::uint64_t channel = opened(kRoot);
  std::vector<fuse_req*> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(&read(user(1500, i), channel, 8, O_RDWR | O_NONBLOCK));
  }
  const std::vector<Sent> asked = host_takes();
  ASSERT_EQ(asked.size(), 4U);
  for (const Sent& frame : asked) {
    EXPECT_EQ(frame.header.kind, pipe_link::kReadNow);
    EXPECT_EQ(frame.header.value, 8);
  }
  host_answers(asked[2], 2, "ok");
  for (const std::size_t i : {0U, 1U, 3U}) {
    host_answers(asked[i], -EAGAIN);
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(readers[i]->replies, 1);
    EXPECT_EQ(readers[i]->reply, i == 2 ? Reply::kBuf : Reply::kErr);
    EXPECT_EQ(i == 2 ? readers[i]->bytes : std::to_string(readers[i]->error), i == 2 ? "ok" : std::to_string(EAGAIN));
  }
  EXPECT_EQ(device_->shares.count(1500), 0U);

  // While they cross, they count against their reader's share at the host;
  // past it a non-blocking read is refused, never held.
  fuse_req& crossing = read(user(1500), channel, 8, O_RDWR | O_NONBLOCK);
  for (std::size_t i = 1; i < kAtHost.share; ++i) {
    ASSERT_EQ(read(user(1500, static_cast<int>(i % 4)), channel, 8, O_RDWR | O_NONBLOCK).replies, 0);
  }
  EXPECT_EQ(read(user(1500), channel, 8, O_RDWR | O_NONBLOCK).error, EAGAIN);
  EXPECT_EQ(host_takes().size(), kAtHost.share) << "the one past the share never crossed";
  // At the link's end, each is answered as a read is.
  host_leaves();
  EXPECT_EQ(crossing.reply, Reply::kErr);
  EXPECT_EQ(crossing.error, EIO);
}

TEST_F(GuestDevice, ChannelsAreChargedToTheirOpenerAndGivenBackByTheKernelsRelease) {
  // The kernel's release names nobody: the channel goes back to its opener,
  // however often a user opens and closes.
  for (std::size_t i = 0; i < 2 * kChannels.share + 1; ++i) {
    const std::uint64_t channel = opened(user(1000, static_cast<int>(i % 3)));
    ASSERT_NE(channel, 0U) << "open " << i << " after as many closes";
    release(channel);
    host_answers(host_takes_one(), 0);
  }
  EXPECT_TRUE(device_->shares.empty());

  // Root's channels take nothing from the other users' part.
  constexpr std::size_t kRoots = 20;
  for (std::size_t i = 0; i < kRoots; ++i) {
    ASSERT_NE(opened(kRoot), 0U) << "root's open " << i;
  }
  // One user from four processes: its share is the user's, not each one's.
  for (std::size_t i = 0; i < kChannels.share; ++i) {
    ASSERT_NE(opened(user(1000, static_cast<int>(i % 4))), 0U) << "open " << i;
  }
  fuse_req& past = open(user(1000, 7));
  EXPECT_EQ(past.reply, Reply::kErr);
  EXPECT_EQ(past.error, EMFILE);
  EXPECT_THAT(host_takes(), ::testing::IsEmpty()) << "a refused open never reaches the host";
  EXPECT_EQ(device_->shares.at(1000).channels, kChannels.share) << "a refused open holds a channel";

  // Four users at their share leave a newcomer its first few...
  for (uid_t u = 1001; u < 1004; ++u) {
    for (std::size_t i = 0; i < kChannels.share; ++i) {
      ASSERT_NE(opened(user(u)), 0U) << "user " << u << " open " << i;
    }
  }
  for (std::size_t i = 0; i < kChannels.few; ++i) {
    ASSERT_NE(opened(user(1010)), 0U) << "the newcomer's open " << i;
  }
  EXPECT_EQ(open(user(1010)).error, EMFILE) << "a user past its first few takes from the others' part";
  // ... and newcomers together stop short of root's reserve.
  uid_t next = 1011;
  while (taken_until_refused(kChannels.few, [&] { return opened(user(next)) != 0; }) > 0) {
    ++next;
    ASSERT_LT(next, 1100U);
  }
  std::size_t others = 0;
  for (const auto& [uid, share] : device_->shares) {
    others += uid != 0 ? share.channels : 0;
  }
  EXPECT_EQ(others, kChannels.bound - kChannels.reserve);
  for (std::size_t i = kRoots; i < kChannels.reserve; ++i) {
    ASSERT_NE(opened(kRoot), 0U) << "root's open " << i;
  }
  EXPECT_EQ(open(kRoot).error, EMFILE) << "past the link's bound";

  // Root has a share too: one runaway daemon does not take every channel.
  restart();
  for (std::size_t i = 0; i < kChannels.share; ++i) {
    ASSERT_NE(opened(user(0, static_cast<int>(i % 2))), 0U) << "root's open " << i;
  }
  EXPECT_EQ(open(kRoot).error, EMFILE);
}

TEST_F(GuestDevice, ReadsAndPollsAtTheHostAreChargedToTheUserWhoMakesThemWithRootsReserveKept) {
  // A channel root opened and a user of its own reads: nobody's reads, from
  // a descriptor inherited across a privilege drop, cost nobody's share, and
  // root's on a user's channel cost root's.
  const std::uint64_t roots = opened(kRoot);
  const std::uint64_t theirs = opened(user(2500));
  constexpr uid_t kNobody = 65534;
  for (std::size_t i = 0; i < kAtHost.share; ++i) {
    ASSERT_EQ(read(user(kNobody, static_cast<int>(i % 3)), roots, 4).replies, 0) << "read " << i;
  }
  EXPECT_EQ(device_->shares.at(kNobody).at_host, kAtHost.share);
  EXPECT_EQ(device_->shares.count(0) != 0 ? device_->shares.at(0).at_host : 0U, 0U)
      << "the opener paid for another user's reads";
  fuse_req& seedwells = read(kRoot, theirs, 4);
  EXPECT_EQ(seedwells.replies, 0);
  EXPECT_EQ(device_->shares.at(2500).at_host, 0U) << "root's read on a user's channel charged to the user";
  // A request the kernel makes without a caller is the channel opener's.
  fuse_req& callerless = request(fake_cuse::kKernelsOwn);
  fuse_file_info fi = file(theirs);
  device::operations().read(&callerless, 4, 0, &fi);
  after();
  EXPECT_EQ(device_->shares.at(2500).at_host, 1U);
  EXPECT_EQ(device_->shares.at(0).at_host, 1U);
  EXPECT_EQ(host_takes().size(), kAtHost.share + 2);

  // Fourteen users at their share of reads, three with notifying polls the
  // host holds on their own channels (a poll of 1 ms once on each), root
  // with a few reads of its own: a newcomer finds its first few, the crowd
  // stops short of root's reserve, and root's read and poll still go to the
  // host. The host's own bound of reads and polls is never passed.
  restart();
  const std::uint64_t channel = opened(kRoot);
  std::vector<std::pair<uid_t, std::uint64_t>> polled;
  for (uid_t u = 2200; u < 2203; ++u) {
    for (int i = 0; i < 30; ++i) {
      polled.emplace_back(u, opened(user(u)));
    }
  }
  (void)host_takes();
  std::size_t host_holds = 0;  // reads waiting at the host, and notifying polls it holds
  const auto host_takes_counting = [&] {
    for (const Sent& sent : host_takes()) {
      if (sent.header.kind == pipe_link::kPoll) {
        host_answers(sent, 0);  // not readable: the host holds it
      }
      ++host_holds;
      ASSERT_LE(host_holds, pipe_link::kMaxWaiting);
    }
  };
  for (const auto& [u, mine] : polled) {
    poll(user(u), mine, fake_cuse::new_pollhandle());
  }
  host_takes_counting();
  for (uid_t u = 2200; u < 2203; ++u) {
    EXPECT_EQ(device_->shares.at(u).at_host, 30U) << "a notifying poll the host holds is charged to its poller";
  }
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(read(kRoot, channel, 4).replies, 0);
  }
  constexpr std::size_t kFull = 14;
  for (std::size_t u = 0; u < kFull; ++u) {
    for (std::size_t i = 0; i < kAtHost.share; ++i) {
      ASSERT_EQ(read(user(static_cast<uid_t>(2000 + u), static_cast<int>(i % 3)), channel, 4).replies, 0);
    }
    host_takes_counting();
  }
  for (std::size_t i = 0; i < kAtHost.few; ++i) {
    ASSERT_EQ(read(user(2100), channel, 4, O_RDWR | O_NONBLOCK).replies, 0) << "the newcomer's read " << i;
  }
  EXPECT_EQ(read(user(2100), channel, 4, O_RDWR | O_NONBLOCK).error, EAGAIN)
      << "a user past its first few takes from the others' part";
  uid_t next = 2101;
  const auto newcomers_read = [&] { return read(user(next), channel, 4, O_RDWR | O_NONBLOCK).replies == 0; };
  while (taken_until_refused(kAtHost.few, newcomers_read) > 0) {
    ++next;
    ASSERT_LT(next, 2400U);
  }
  std::size_t others = 0;
  for (const auto& [uid, share] : device_->shares) {
    others += uid != 0 ? share.at_host : 0;
  }
  EXPECT_EQ(others, kAtHost.bound - kAtHost.reserve);
  host_takes_counting();
  // Root's read of an idle channel, and its notifying poll, go to the host
  // and wait there: never EAGAIN or POLLERR.
  fuse_req& roots_read = read(kRoot, channel, 4);
  fuse_req& roots_poll = poll(kRoot, channel, fake_cuse::new_pollhandle());
  const std::vector<Sent> roots_asked = host_takes();
  ASSERT_EQ(roots_asked.size(), 2U);
  EXPECT_EQ(roots_asked[0].header.kind, pipe_link::kRead);
  EXPECT_EQ(roots_read.replies, 0);
  host_answers(roots_asked[1], 0);
  EXPECT_EQ(roots_poll.reply, Reply::kPoll);
  EXPECT_EQ(roots_poll.revents, static_cast<unsigned>(POLLOUT));
  host_holds += 2;
  EXPECT_LE(host_holds, pipe_link::kMaxWaiting);

  // The host's notice gives a poller its place back.
  const auto [poller, its] = polled.front();
  const std::size_t before = device_->shares.at(poller).at_host;
  const std::uint32_t notified = static_cast<std::uint32_t>(its);
  host_sends(pipe_link::kReadable, notified, device_->host_polls.at(notified).request, 0);
  EXPECT_EQ(device_->shares.at(poller).at_host, before - 1);
  // At the link's end every poll handle still held is given back.
  host_leaves();
  EXPECT_EQ(fake_cuse::live_pollhandles(), handles_before_);
  EXPECT_TRUE(device_->host_polls.empty());
}

// A blocking read or write that its user's share has no room for waits in
// the guest, in the order it was made, and goes on when room frees; one on
// an O_NONBLOCK descriptor is refused with EAGAIN; a signal ends a waiting
// one with EINTR, and so does the link's end with its error. A poll never
// waits: past the share it asks the host plainly, and its poller is woken
// once it may wait there.
TEST_F(GuestDevice, BlockingRequestsPastTheirShareWaitInOrderAndGoOnWhenRoomFrees) {
  const std::uint64_t roots = opened(kRoot);
  const std::uint64_t mine = opened(user(2600));
  std::vector<fuse_req*> reads;
  for (std::size_t i = 0; i < kAtHost.share; ++i) {
    reads.push_back(&read(user(2600, static_cast<int>(i % 3)), roots, 4));
  }
  const std::vector<Sent> at_host = host_takes();
  ASSERT_EQ(at_host.size(), kAtHost.share);
  // Its last channel given back, the user still holds its reads: its share
  // is not fresh.
  release(mine);
  host_answers(host_takes_one(), 0);
  fuse_req& held_read = read(user(2600, 5), roots, 7);
  EXPECT_EQ(read(user(2600, 5), roots, 4, O_RDWR | O_NONBLOCK).error, EAGAIN);
  EXPECT_EQ(held_read.replies, 0) << "a blocking read past its share was answered";
  EXPECT_THAT(host_takes(), ::testing::IsEmpty());
  EXPECT_EQ(device_->shares.at(2600).waiting, 1U);
  const int notified = fake_cuse::notified_pollhandles();
  fuse_req& looked = poll(user(2600, 6), roots, fake_cuse::new_pollhandle());
  const Sent plain = host_takes_one();
  EXPECT_EQ(plain.header.value, 0) << "a poll past its share asked the host to hold it";
  host_answers(plain, 0);
  EXPECT_EQ(looked.revents, static_cast<unsigned>(POLLOUT));
  // Room frees: the held read goes, and the poller is told to poll again.
  host_answers(at_host[0], 1, "a");
  host_answers(at_host[1], 1, "b");
  const Sent went = host_takes_one();
  EXPECT_EQ(went.header.kind, pipe_link::kRead);
  EXPECT_EQ(went.header.value, 7);
  EXPECT_EQ(fake_cuse::notified_pollhandles(), notified + 1);
  fuse_req& again = poll(user(2600, 6), roots, fake_cuse::new_pollhandle());
  const Sent asked_again = host_takes_one();
  EXPECT_EQ(asked_again.header.value, pipe_link::kPollNotify) << "the poller's room freed, its poll was not held";
  host_answers(asked_again, pipe_link::kPollReadable);
  EXPECT_EQ(again.revents, static_cast<unsigned>(POLLIN | POLLOUT));

  // Writes past the user's queued bytes: held with their bytes, in order.
  const std::uint64_t writers = opened(user(2700));
  fill_the_port(kRoot, roots);
  // Its share full but for 1000 bytes: a whole write waits, and smaller
  // ones that would fit wait behind it.
  const std::string chunk(kDeviceMaxWrite, 'w');
  ASSERT_EQ(write(user(2700, 9), writers, std::string(kDeviceMaxWrite - 1000, 'w')).replies, 0);
  std::size_t queued = 0;
  while (pipe_client::unsent(device_->link, 2700) + chunk.size() <= kQueued.share) {
    ASSERT_EQ(write(user(2700, static_cast<int>(queued % 4)), writers, chunk).replies, 0);
    ++queued;
  }
  EXPECT_EQ(write(user(2700), writers, chunk, O_RDWR | O_NONBLOCK).error, EAGAIN);
  std::vector<fuse_req*> held{&write(user(2700, 'W'), writers, 'W' + chunk.substr(1))};
  EXPECT_EQ(held.back()->replies, 0) << "a blocking write past its share was answered";
  for (char c = 'A'; c <= 'C'; ++c) {
    held.push_back(&write(user(2700, c), writers, std::string(30, c)));
    EXPECT_EQ(held.back()->replies, 0) << "a blocking write past its share was answered";
  }
  fuse_req& ended = write(user(2700, 'E'), writers, "signalled");
  interrupt(ended);
  EXPECT_EQ(ended.error, EINTR);
  EXPECT_EQ(device_->shares.at(2700).waiting, held.size()) << "an interrupted held write keeps its place";
  EXPECT_EQ(write(user(2700), writers, "x", O_RDWR | O_NONBLOCK).error, EAGAIN)
      << "a non-blocking write went ahead of the held ones";
  std::string order;
  for (int round = 0; round < 1000 && order.size() < 4; ++round) {
    for (const Sent& sent : host_takes()) {
      if (sent.header.channel == writers && (sent.payload.size() == 30 || sent.payload.front() == 'W')) {
        order += sent.payload.front();
      }
      EXPECT_NE(sent.payload, "signalled");
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  EXPECT_EQ(order, "WABC");
  for (const fuse_req* req : held) {
    EXPECT_EQ(req->reply, Reply::kWrite);
    EXPECT_EQ(req->count, req == held.front() ? chunk.size() : 30U);
  }

  // Past its share of requests held, a blocking one fails, but not EAGAIN;
  // at the link's end every held one ends.
  restart();
  const std::uint64_t channel = opened(kRoot);
  for (std::size_t i = 0; i < kAtHost.share; ++i) {
    ASSERT_EQ(read(user(2800, static_cast<int>(i)), channel, 4).replies, 0) << "read " << i;
  }
  std::vector<fuse_req*> parked;
  for (std::size_t i = 0; i < kWaiting.share; ++i) {
    parked.push_back(&read(user(2800, static_cast<int>(i)), channel, 4));
    ASSERT_EQ(parked.back()->replies, 0) << "held read " << i;
  }
  EXPECT_EQ(read(user(2800), channel, 4).error, ENOBUFS);
  host_leaves();
  for (const fuse_req* req : parked) {
    EXPECT_EQ(req->error, EIO);
  }
  EXPECT_TRUE(device_->parked.empty());
  EXPECT_TRUE(device_->shares.count(2800) == 0 || device_->shares.at(2800).waiting == 0);
}

// A task killed while it writes behind a flood: its write is taken back, and
// the kernel's release of its channel, interrupted too (the dying task has
// a signal pending), still goes to the host. The host's open channels come
// back to the guest's.
TEST_F(GuestDevice, AReleaseAlwaysReachesTheHostThoughTheKernelInterruptsIt) {
  const std::uint64_t roots = opened(kRoot);
  std::size_t host_open = 1;
  std::vector<fuse_req*> releases;
  // The host answers whatever has come, as a host that keeps up does.
  const auto host_serves = [&] {
    for (std::vector<Sent> frames = host_takes(); !frames.empty(); frames = host_takes()) {
      for (const Sent& sent : frames) {
        if (sent.header.kind == pipe_link::kOpen) {
          ++host_open;
          host_sends(pipe_link::kAnswer, ++last_channel_, sent.header.request, 0);
        } else if (sent.header.kind == pipe_link::kRelease) {
          --host_open;
          host_answers(sent, 0);
        } else if (sent.header.kind == pipe_link::kWrite) {
          host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
        }
      }
    }
  };
  const std::string big(kDeviceMaxWrite, 'k');
  for (int i = 0; i < 300; ++i) {
    fuse_req& opening = open(user(5500, i % 4));
    host_serves();
    ASSERT_EQ(opening.reply, Reply::kOpen) << "open " << i;
    fill_the_port(kRoot, roots);
    fuse_req& writing = write(user(5500, i % 4), opening.fi.fh, big);
    interrupt(writing);
    ASSERT_EQ(writing.error, EINTR);
    releases.push_back(&release(opening.fi.fh));
    interrupt(*releases.back());
  }
  host_serves();
  EXPECT_EQ(host_open, device_->channels.size()) << "the host holds channels the guest has given back";
  for (const fuse_req* req : releases) {
    EXPECT_EQ(req->reply, Reply::kErr);
    EXPECT_EQ(req->error, 0);
  }
}

// The host refuses a write (EAGAIN) while its channel's answers wait
// unread: a blocking write then waits in the guest until a read of the
// channel takes bytes, and goes again with its own bytes; a non-blocking one
// is refused; a signal ends the wait, and so does the channel's end.
TEST_F(GuestDevice, ABlockingWriteTheHostHasNoRoomForWaitsForTheChannelsReader) {
  const std::uint64_t channel = opened(user(7000));
  fuse_req& blocked = write(user(7000), channel, "request");
  host_answers(host_takes_one(), -EAGAIN);
  EXPECT_EQ(blocked.replies, 0) << "a blocking write answered the host's EAGAIN";
  EXPECT_EQ(device_->shares.at(7000).waiting, 1U);
  fuse_req& refused = write(user(7000, 1), channel, "x", O_RDWR | O_NONBLOCK);
  host_answers(host_takes_one(), -EAGAIN);
  EXPECT_EQ(refused.error, EAGAIN);
  fuse_req& signalled = write(user(7000, 2), channel, "signalled");
  host_answers(host_takes_one(), -EAGAIN);
  interrupt(signalled);
  EXPECT_EQ(signalled.error, EINTR);
  EXPECT_THAT(host_takes(), ::testing::IsEmpty()) << "sent again before a read made room";
  // A read takes bytes: the write goes again, with its own bytes.
  fuse_req& reading = read(user(7000, 3), channel, 8);
  host_answers(host_takes_one(), 3, "abc");
  EXPECT_EQ(reading.bytes, "abc");
  const Sent again = host_takes_one();
  EXPECT_EQ(again.header.kind, pipe_link::kWrite);
  EXPECT_EQ(again.payload, "request");
  host_answers(again, 7);
  EXPECT_EQ(blocked.reply, Reply::kWrite);
  EXPECT_EQ(blocked.count, 7U);
  EXPECT_TRUE(device_->shares.count(7000) == 0 || device_->shares.at(7000).waiting == 0);
  // At the link's end a write waiting for room ends too.
  fuse_req& last = write(user(7000), channel, "last");
  host_answers(host_takes_one(), -EAGAIN);
  host_leaves();
  EXPECT_EQ(last.error, EIO);
}

// A poll says POLLOUT only when a write would be taken, and tells a poller
// that asked once its room frees.
TEST_F(GuestDevice, PollSaysPollOutOnlyWhenAWriteWouldBeTakenAndTellsWhenRoomFrees) {
  const std::uint64_t roots = opened(kRoot);
  const std::uint64_t mine = opened(user(3300));
  // The poll reaches the host first; by its answer, the user's share of
  // queued bytes is full and one more write of its waits.
  const int notified = fake_cuse::notified_pollhandles();
  fuse_req& looked = poll(user(3300, 1), mine, fake_cuse::new_pollhandle());
  const Sent asked = host_takes_one();
  ASSERT_EQ(asked.header.kind, pipe_link::kPoll);
  fill_the_port(kRoot, roots);
  const std::string chunk(kDeviceMaxWrite, 'p');
  while (device_->parked.empty()) {
    ASSERT_EQ(write(user(3300), mine, chunk).replies, 0);
  }
  host_answers(asked, 0);
  ASSERT_EQ(looked.reply, Reply::kPoll);
  EXPECT_EQ(looked.revents, 0U) << "POLLOUT while a write would wait";
  EXPECT_EQ(fake_cuse::notified_pollhandles(), notified);
  for (int round = 0; round < 1000 && fake_cuse::notified_pollhandles() == notified; ++round) {
    for (const Sent& sent : host_takes()) {
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  EXPECT_EQ(fake_cuse::notified_pollhandles(), notified + 1) << "room freed and the poller was never told";
  EXPECT_EQ(fake_cuse::live_pollhandles(), handles_before_);
  for (std::vector<Sent> frames = host_takes(); !frames.empty(); frames = host_takes()) {
    for (const Sent& sent : frames) {
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  fuse_req& again = poll(user(3300, 1), mine, nullptr);
  host_answers(host_takes_one(), 0);
  EXPECT_EQ(again.revents, static_cast<unsigned>(POLLOUT));
}

TEST_F(GuestDevice, WriteBytesQueuedAreSharedByUserWithRoomForRootAndForAUserWithNone) {
  const std::uint64_t flooding = opened(user(3000));
  const std::uint64_t roots = opened(kRoot);
  std::vector<std::uint64_t> others;
  for (uid_t u = 3001; u < 3090; ++u) {
    others.push_back(opened(user(u)));
  }
  fill_the_port(user(3000), flooding);
  const std::string big(kDeviceMaxWrite, 'x');
  const int nonblocking = O_RDWR | O_NONBLOCK;
  // Its processes together stop at the user's share.
  int taken = 0;
  while (write(user(3000, taken % 5), flooding, big, nonblocking).replies == 0) {
    ++taken;
    ASSERT_LT(taken, 100);
  }
  EXPECT_EQ(requests_.back()->error, EAGAIN);
  EXPECT_EQ(pipe_client::unsent(device_->link, 3000), kQueued.share);
  // Root's bytes queued take nothing from the other users' part: half of
  // its reserve now, the rest once the others are at their bound.
  const std::size_t roots_writes = kQueued.reserve / big.size();
  for (std::size_t i = 0; i < roots_writes / 2; ++i) {
    ASSERT_EQ(write(user(0, static_cast<int>(i)), roots, big).replies, 0) << "root's write " << i;
  }
  // Other users fill what is left to users with some queued...
  std::size_t first_short = others.size();
  for (std::size_t i = 0; i < others.size() && first_short == others.size(); ++i) {
    const auto uid = static_cast<uid_t>(3001 + i);
    (void)taken_until_refused(kQueued.bound,
                              [&] { return write(user(uid), others[i], big, nonblocking).replies == 0; });
    if (pipe_client::unsent(device_->link, uid) < kQueued.share) {
      first_short = i;
    }
  }
  ASSERT_LT(first_short + 1, others.size()) << "the users' writes never reached the link's bound";
  const auto unprivileged = [this] {
    return pipe_client::unsent_total(device_->link) - pipe_client::unsent(device_->link, 0);
  };
  EXPECT_EQ(unprivileged() - pipe_client::unsent(device_->link, 3001 + first_short),
            kQueued.bound - kQueued.reserve - kQueued.kept);
  // ... then one with none queued still finds the room kept.
  const auto fresh = static_cast<uid_t>(3002 + first_short);
  EXPECT_EQ(write(user(fresh), others[first_short + 1], big, nonblocking).replies, 0)
      << "no room kept for a user with none queued";
  EXPECT_EQ(write(user(fresh), others[first_short + 1], big, nonblocking).error, EAGAIN);
  // Users with none queued take the kept room in turn, up to root's reserve,
  // which root has filled exactly: the link holds its bound.
  std::size_t next = first_short + 2;
  while (next < others.size() &&
         write(user(static_cast<uid_t>(3001 + next)), others[next], big, nonblocking).replies == 0) {
    ++next;
  }
  ASSERT_LT(next, others.size()) << "the users never reached root's reserve";
  EXPECT_EQ(unprivileged(), kQueued.bound - kQueued.reserve);
  for (std::size_t i = roots_writes / 2; i < roots_writes; ++i) {
    ASSERT_EQ(write(user(0, static_cast<int>(i)), roots, big).replies, 0) << "root's write " << i;
  }
  EXPECT_EQ(pipe_client::unsent_total(device_->link), kQueued.bound);
  EXPECT_EQ(write(kRoot, roots, std::string(20, 'r'), nonblocking).error, EAGAIN) << "root past its share";
}

// Many processes flood the link with writes to a host that takes its time:
// at most the window is ever in flight, and a first request of root's waits
// behind at most root_bound(), of another user's behind user_bound(),
// however many users write, as the link counts it and as the host sees it.
TEST_F(GuestDevice, AFloodOfWritersHoldsRootAndAnotherUserBackByTheirBoundsHoweverManyWrite) {
  struct Case {
    const char* name;
    uid_t users;    // flooding, from 3100 on
    int processes;  // of each
    Caller asker;
  };
  const std::vector<Case> cases{
      {"one user's sixteen processes, and root", 1, 16, kRoot},
      {"four users' eight processes each, and root", 4, 8, kRoot},
      {"sixty users' one process each, and root", 60, 1, kRoot},
      {"four users' eight processes each, and another user", 4, 8, user(3900)},
      {"sixty users' one process each, and another user", 60, 1, user(3900)},
  };
  const std::string batch(kDeviceMaxWrite, 'f');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    std::vector<std::uint64_t> flooding;
    for (uid_t u = 0; u < c.users; ++u) {
      flooding.push_back(opened(user(3100 + u)));
    }
    const std::uint64_t asking = opened(c.asker);
    // Each writing process has one write at a time, as a blocking writer;
    // its batch's first byte says which process it is.
    const auto batch_of = [&batch](int process) { return static_cast<char>('a' + process) + batch.substr(1); };
    for (int p = 0; p < c.processes; ++p) {
      for (uid_t u = 0; u < c.users; ++u) {
        ASSERT_EQ(write(user(3100 + u, p), flooding[u], batch_of(p)).replies, 0);
      }
    }
    // The host answers the oldest frame it has each round; each answered
    // writer writes again at once. The ask comes once the flood runs.
    std::uint64_t host_had = 0;
    std::uint64_t host_ahead = 0;
    fuse_req* asked = nullptr;
    bool seen = false;
    std::deque<Sent> unanswered;
    for (int round = 0; round < 20'000 && (asked == nullptr || asked->replies == 0); ++round) {
      if (round == 3 * static_cast<int>(c.users) + 10) {
        host_had = host_.parsed();
        device_->link.root_ahead = {};
        device_->link.user_ahead = {};
        asked = &write(c.asker, asking, "get_random=512");
      }
      for (Sent& sent : host_takes()) {
        if (sent.header.channel == asking) {
          seen = true;
          host_ahead = sent.end - sizeof(FrameHeader) - sent.payload.size() - host_had;
        }
        unanswered.push_back(std::move(sent));
      }
      ASSERT_LE(pipe_client::in_flight(device_->link), pipe_client::kWindow) << "round " << round;
      ASSERT_FALSE(unanswered.empty()) << "the link stopped sending";
      const Sent oldest = unanswered.front();
      unanswered.pop_front();
      host_answers(oldest, static_cast<std::int32_t>(oldest.payload.size()));
      if (oldest.header.channel != asking) {
        const auto u =
            static_cast<uid_t>(std::find(flooding.begin(), flooding.end(), oldest.header.channel) - flooding.begin());
        const int process = oldest.payload.front() - 'a';
        ASSERT_EQ(write(user(3100 + u, process), flooding[u], batch_of(process)).replies, 0);
      }
    }
    ASSERT_TRUE(seen);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->reply, Reply::kWrite) << "the ask was never answered";
    const pipe_client::Ahead& ahead = c.asker.user == 0 ? device_->link.root_ahead : device_->link.user_ahead;
    const std::uint64_t bound = c.asker.user == 0 ? pipe_client::root_bound(0) : pipe_client::user_bound(c.users);
    EXPECT_LE(host_ahead, ahead.most) << "the link counted less than the host took";
    EXPECT_LE(ahead.most, bound);
    EXPECT_EQ(ahead.past_bound, 0U);
    EXPECT_GT(host_ahead, 0U) << "the flood held nothing in flight";
  }
}

// Users other than root take turns in the order they came to have frames
// queued: one that had none goes behind those already waiting.
TEST_F(GuestDevice, UsersTakeTurnsInTheOrderTheyCame) {
  const std::uint64_t roots = opened(kRoot);
  std::vector<std::uint64_t> channels;
  for (const uid_t u : {4300U, 4100U, 4200U}) {
    channels.push_back(opened(user(u)));
  }
  fill_the_port(kRoot, roots);
  const std::string order_made = "BCA";
  for (const char c : order_made) {
    const auto i = static_cast<std::size_t>(c - 'A');
    ASSERT_EQ(write(user(4100 + 100 * static_cast<uid_t>(i)), channels[(i + 1) % 3], std::string(100, c)).replies, 0);
  }
  std::string order;
  for (int round = 0; round < 100 && order.size() < 3; ++round) {
    for (const Sent& sent : host_takes()) {
      if (sent.header.channel != roots) {
        order += sent.payload.front();
      }
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  EXPECT_EQ(order, order_made);

  // Their turns go by bytes, not frames: a user of small frames beside one
  // of the largest sends as many bytes, give or take a frame and a quantum.
  restart();
  const std::uint64_t root_channel = opened(kRoot);
  const std::uint64_t big_channel = opened(user(4400));
  const std::uint64_t small_channel = opened(user(4500));
  fill_the_port(kRoot, root_channel);
  const std::string big(kDeviceMaxWrite, 'B');
  const std::string small(200, 's');
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(write(user(4400, i), big_channel, big).replies, 0);
  }
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(write(user(4500, i), small_channel, small).replies, 0);
  }
  std::size_t big_sent = 0;
  std::size_t small_sent = 0;
  for (int round = 0; round < 10'000 && small_sent < 40'000; ++round) {
    for (const Sent& sent : host_takes()) {
      (sent.header.channel == big_channel ? big_sent : small_sent) +=
          sent.header.channel == root_channel ? 0 : sizeof(FrameHeader) + sent.payload.size();
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  ASSERT_GE(small_sent, 40'000U);
  EXPECT_LE(big_sent, small_sent + pipe_client::kLargestFrame + pipe_client::kQuantum);
}

// Within one user, its processes take turns too, in the order they came
// to have frames queued: one that has none and queues one goes behind
// those already waiting, whatever its number.
TEST_F(GuestDevice, AUsersProcessesTakeTurnsOneFrameEachInTheOrderTheyCame) {
  const std::uint64_t roots = opened(kRoot);
  const std::uint64_t mine = opened(user(4000));
  fill_the_port(kRoot, roots);
  for (int round = 0; round < 3; ++round) {
    for (const int process : {2, 0, 1}) {
      ASSERT_EQ(write(user(4000, process), mine, std::string(100, static_cast<char>('A' + process))).replies, 0);
    }
  }
  std::string order;
  for (int round = 0; round < 100 && order.size() < 9; ++round) {
    for (const Sent& sent : host_takes()) {
      if (sent.header.channel == mine) {
        order += sent.payload.front();
      }
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  EXPECT_EQ(order, "CABCABCAB");
}

// A thread's request is its process's: the threads of one process share
// one queue, and so one turn.
TEST_F(GuestDevice, AThreadsRequestsGoInItsProcesssTurn) {
  const std::uint64_t mine = opened(user(4100));
  const std::uint64_t roots = opened(kRoot);
  fill_the_port(kRoot, roots);
  WaitingThread thread;
  const pid_t thread_id = thread.tid();
  ASSERT_NE(thread_id, getpid());
  ASSERT_EQ(write(Caller{getpid(), 4100}, mine, "from main").replies, 0);
  ASSERT_EQ(write(Caller{thread_id, 4100}, mine, "from a thread").replies, 0);
  const auto& queued = device_->link.queues.at(4100).processes;
  EXPECT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued.count(getpid()), 1U);
  thread.let_go();
}

TEST_F(GuestDevice, InterruptsTakeBackWhatHasNotGoneAndEndAtTheHostWhatHas) {
  const std::uint64_t flooding = opened(user(5000));
  const std::uint64_t mine = opened(user(5001));
  fill_the_port(user(5000), flooding);
  // One write of the user's stays queued throughout, so that its count is
  // its own and not an empty queue's.
  // A process queued ahead of it has its only frame taken back.
  fuse_req& ahead = write(user(5001, 8), mine, "ahead");
  const std::string kept(300, 'k');
  ASSERT_EQ(write(user(5001, 9), mine, kept).replies, 0);
  interrupt(ahead);
  ASSERT_EQ(ahead.error, EINTR);
  const std::size_t queued_before = pipe_client::unsent_total(device_->link);
  // More interrupted requests than a share: each gives its place back.
  for (std::size_t i = 0; i < 2 * kAtHost.share; ++i) {
    fuse_req& req = read(user(5001), mine, 4);
    ASSERT_EQ(req.replies, 0) << "read " << i;
    interrupt(req);
    ASSERT_EQ(req.error, EINTR);
    fuse_req& wrote = write(user(5001, static_cast<int>(i % 2)), mine, std::string(1000, 'w'));
    ASSERT_EQ(wrote.replies, 0) << "write " << i;
    interrupt(wrote);
    ASSERT_EQ(wrote.error, EINTR);
  }
  EXPECT_EQ(pipe_client::unsent(device_->link, 5001), kept.size()) << "a withdrawn write's bytes stay queued";
  EXPECT_EQ(pipe_client::unsent_total(device_->link), queued_before);
  EXPECT_EQ(device_->shares.at(5001).at_host, 0U);
  // An open taken back holds no channel.
  fuse_req& opening = open(user(5001));
  interrupt(opening);
  EXPECT_EQ(opening.error, EINTR);
  EXPECT_EQ(device_->shares.at(5001).channels, 1U);
  // What was taken back left the user's turns whole: its kept write goes.
  bool kept_went = false;
  for (int round = 0; round < 1000 && !kept_went; ++round) {
    for (const Sent& sent : host_takes()) {
      kept_went = kept_went || sent.payload == kept;
      host_answers(sent, static_cast<std::int32_t>(sent.payload.size()));
    }
  }
  EXPECT_TRUE(kept_went);

  // A read that reached the host is ended there.
  restart();
  fuse_req& waiting = read(kRoot, opened(kRoot), 4);
  const Sent asked = host_takes_one();
  interrupt(waiting);
  const Sent ended = host_takes_one();
  EXPECT_EQ(ended.header.kind, pipe_link::kInterrupt);
  EXPECT_EQ(ended.header.request, asked.header.request);
  host_answers(asked, -EINTR);
  EXPECT_EQ(waiting.error, EINTR);

  // A non-blocking read is never ended at the host: it does not wait there,
  // and an interrupt could follow its channel's release.
  restart();
  const std::uint64_t channel = opened(user(5050));
  fuse_req& now = read(user(5050), channel, 4, O_RDWR | O_NONBLOCK);
  const Sent asked_now = host_takes_one();
  interrupt(now);
  release(channel);
  const std::vector<Sent> after_it = host_takes();
  ASSERT_EQ(after_it.size(), 1U);
  EXPECT_EQ(after_it[0].header.kind, pipe_link::kRelease);
  host_answers(asked_now, -EAGAIN);
  EXPECT_EQ(now.error, EAGAIN);
}

// A read of a process that did not open its channel is interrupted while
// the window is full, and answered before its interrupt could go: the
// channel's release, which goes in the opener's turn, must not be followed
// at the host by an interrupt of the released channel.
TEST_F(GuestDevice, AnInterruptOfAReadAnsweredMeanwhileNeverFollowsItsChannelsRelease) {
  const std::uint64_t roots = opened(kRoot);
  const std::uint64_t channel = opened(user(5100));
  const std::uint64_t readers = opened(user(5200));
  fuse_req& waiting = read(user(5200), channel, 4);
  const Sent asked = host_takes_one();
  fill_the_port(kRoot, roots);
  // Its process has a largest write queued first, so its interrupt waits
  // behind that write's visits, while the opener's release goes in the
  // first visit of the opener's; the read is answered after.
  ASSERT_EQ(write(user(5200), readers, std::string(kDeviceMaxWrite, 'x')).replies, 0);
  interrupt(waiting);
  ASSERT_EQ(waiting.replies, 0) << "a read that went to the host is ended there";
  release(channel);
  host_answers(asked, 2, "ok");
  ASSERT_EQ(waiting.reply, Reply::kBuf);
  bool released = false;
  for (int round = 0; round < 100; ++round) {
    const std::vector<Sent> frames = host_takes();
    for (const Sent& sent : frames) {
      if (sent.header.channel == channel) {
        EXPECT_FALSE(released) << "kind " << sent.header.kind << " after the channel's release";
        released = released || sent.header.kind == pipe_link::kRelease;
      }
      if (sent.header.kind != pipe_link::kInterrupt) {
        host_answers(sent, sent.header.kind == pipe_link::kWrite ? static_cast<std::int32_t>(sent.payload.size()) : 0);
      }
    }
    if (frames.empty() && released) {
      break;
    }
  }
  EXPECT_TRUE(released);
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

// The warm-up's requests are answered in the guest; once its channel is
// released, even an open the kernel names no process for goes to the host.
TEST_F(GuestDevice, AfterTheWarmUpEveryOpenGoesToTheHost) {
  const Caller warm_up = user(0, 77);
  pipe_client::answer_locally(device_->link, warm_up.process);
  fuse_req& local = open(warm_up);
  turn();
  ASSERT_EQ(local.reply, Reply::kOpen);
  EXPECT_EQ(local.fi.fh, 0U);
  EXPECT_THAT(host_takes(), ::testing::IsEmpty());
  fuse_req& done = release(0);
  turn();
  EXPECT_EQ(done.reply, Reply::kErr);
  fuse_req& nameless = open(Caller{0, 1000});
  const Sent asked = host_takes_one();
  EXPECT_EQ(asked.header.kind, pipe_link::kOpen);
  host_sends(pipe_link::kAnswer, 5, asked.header.request, 0);
  EXPECT_EQ(nameless.fi.fh, 5U);
}

// The process a request is charged to: a thread's is its process's, and a
// thread seen once is not taken for its process once it has gone.
TEST(GuestCallers, AThreadIsItsProcesssWhileItLives) {
  EXPECT_EQ(device::process_of(getpid()), getpid());
  WaitingThread thread;
  const pid_t thread_id = thread.tid();
  EXPECT_EQ(device::process_of(thread_id), getpid());
  EXPECT_EQ(device::process_of(thread_id), getpid()) << "once more, from what was seen";
  thread.let_go();
  // The join returns as the thread exits, before the kernel has let it go:
  // its number names no thread of this process once its task entry has gone.
  const std::string entry = "/proc/self/task/" + std::to_string(thread_id);
  for (long spins = 0; access(entry.c_str(), F_OK) == 0 && spins < 100'000'000; ++spins) {
    sched_yield();
  }
  ASSERT_NE(access(entry.c_str(), F_OK), 0) << "the joined thread never went";
  EXPECT_EQ(device::process_of(thread_id), thread_id);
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
  // Held at the host again, it is given back with its channel's release.
  poll(user(1900), channel, fake_cuse::new_pollhandle());
  host_answers(host_takes_one(), 0);
  EXPECT_EQ(device_->shares.at(1900).at_host, 1U);
  release(channel);
  host_answers(host_takes_one(), 0);
  EXPECT_TRUE(device_->shares.empty()) << "a notifying poll stayed charged past its channel's release";
}

// Two processes poll one channel; their polls go in their own turns, so
// the host may keep either as the later. A notice for either wakes the
// channel's pollers, who poll again.
TEST_F(GuestDevice, ANoticeForAnEarlierPollOfTheChannelWakesItsPollersToo) {
  const std::uint64_t channel = opened(user(5300));
  poll(user(5300), channel, fake_cuse::new_pollhandle());
  poll(user(5400), channel, fake_cuse::new_pollhandle());
  const std::vector<Sent> polls = host_takes();
  ASSERT_EQ(polls.size(), 2U);
  for (const Sent& p : polls) {
    host_answers(p, 0);
  }
  const int notified = fake_cuse::notified_pollhandles();
  host_sends(pipe_link::kReadable, static_cast<std::uint32_t>(channel), polls[0].header.request, 0);
  EXPECT_EQ(fake_cuse::notified_pollhandles(), notified + 1) << "the poller kept waiting";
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
    bool nameless = false;  // made by a caller the kernel could not name (pid 0)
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
      {"an open of a caller the kernel could not name answered channel 0", pipe_link::kOpen, 0, "", 0, true},
      {"a release answered a count", pipe_link::kRelease, 5, "", 0},
      {"a read now given more than it asked", pipe_link::kReadNow, 9, std::string(9, 'b'), 0},
      {"a read now answered with bytes and an error", pipe_link::kReadNow, -EAGAIN, "ab", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const std::uint64_t channel = opened(kRoot);
          if (c.kind == pipe_link::kRead || c.kind == pipe_link::kReadNow) {
            read(kRoot, channel, 8, c.kind == pipe_link::kReadNow ? O_RDWR | O_NONBLOCK : O_RDWR);
          } else if (c.kind == pipe_link::kWrite) {
            write(kRoot, channel, "hello");
          } else if (c.kind == pipe_link::kPoll) {
            poll(kRoot, channel, nullptr);
          } else if (c.kind == pipe_link::kRelease) {
            release(channel);
          } else {
            open(c.nameless ? Caller{0, 1000} : kRoot);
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
