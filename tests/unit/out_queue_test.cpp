// The guest link's out-queue against a descriptor that takes less than it
// is given: every byte goes out once and in order, and the queue holds at
// most twice what still waits, however long the descriptor lags.

#include "vm/guest/link/out_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using guest_link::OutQueue;

TEST(OutQueue, ALaggingDescriptorGetsEveryByteOnceAndTheQueueStaysWithinTwiceWhatWaits) {
  OutQueue queue;
  std::string taken;
  std::string given;
  // Takes at most `room` bytes a call, then has no room (EAGAIN).
  std::size_t room = 0;
  const auto put = [&](const char* bytes, std::size_t size) -> ssize_t {
    if (room == 0) {
      errno = EAGAIN;
      return -1;
    }
    const std::size_t n = std::min(size, room);
    taken.append(bytes, n);
    room -= n;
    return static_cast<ssize_t>(n);
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string more(1000, static_cast<char>('a' + round % 26));
    given += more;
    guest_link::append(queue, more);
    room = 900;  // always a little less than was given: the queue lags on
    ASSERT_TRUE(guest_link::flush(queue, put));
    ASSERT_EQ(guest_link::unsent(queue), given.size() - taken.size());
    ASSERT_LE(queue.bytes.size(), 2 * guest_link::unsent(queue)) << "round " << round;
  }
  room = given.size();
  ASSERT_TRUE(guest_link::flush(queue, put));
  EXPECT_EQ(taken, given);
  EXPECT_EQ(guest_link::unsent(queue), 0U);
  EXPECT_TRUE(queue.bytes.empty());
}

TEST(OutQueue, ADescriptorThatFailsOrTakesNothingIsReportedAndARetryAfterASignalIsNot) {
  struct Case {
    const char* name;
    int error;  // put's errno on its first call; 0: it returns 0
    bool flushed;
  };
  for (const Case& c : {Case{"interrupted, then taken", EINTR, true}, Case{"no room", EAGAIN, true},
                        Case{"the peer gone", EPIPE, false}, Case{"nothing taken", 0, false}}) {
    SCOPED_TRACE(c.name);
    OutQueue queue;
    guest_link::append(queue, std::string("abc"));
    int calls = 0;
    const bool ok = guest_link::flush(queue, [&](const char*, std::size_t size) -> ssize_t {
      if (calls++ > 0) {
        return static_cast<ssize_t>(size);
      }
      errno = c.error;
      return c.error != 0 ? -1 : 0;
    });
    EXPECT_EQ(ok, c.flushed);
  }
}

}  // namespace
