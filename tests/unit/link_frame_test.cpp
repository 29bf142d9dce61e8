// Splitting a link's bytes into frames: a whole frame, a header the check
// refuses before its payload has come, a payload over its bound, or a need
// for more bytes; and the stream buffer that holds a frame's parts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/link/link_transport.h"

namespace {

using link_frame::Status;

// The smallest header the templates can work with here: four bytes of payload length and nothing
// else, so a frame's size is 4 plus its length.
struct Header {
  std::uint32_t length;
};

// An empty reason lets the header pass, so only the length bound and the bytes at hand decide the
// outcome.
std::string accept_all(const Header& /*header*/) { return {}; }

// The length is given apart from the payload, so a test can promise more bytes than it supplies:
// frame_bytes(4, "ab") is a frame two bytes short.
std::string frame_bytes(std::uint32_t length, const std::string& payload) {
  return std::string(reinterpret_cast<const char*>(&length), sizeof(length)) + payload;
}

link_frame::Frame<Header> next(const std::string& bytes, std::size_t max = 8) {
  return link_frame::next_frame<Header>(std::span<const char>(bytes.data(), bytes.size()), max, accept_all);
}

TEST(LinkFrame, WholeFrameTakesItsHeaderAndPayloadAndLeavesTheRest) {
  const std::string bytes = frame_bytes(3, "abc") + "next";
  const auto frame = next(bytes);
  ASSERT_EQ(frame.status, Status::kWhole);
  EXPECT_EQ(std::string(frame.payload.data(), frame.payload.size()), "abc");
  // 4 + 3 = 7 of the 11 bytes given: the trailing "next" is not counted, so a caller can step by
  // this size to the following frame.
  EXPECT_EQ(frame.size, sizeof(Header) + 3);
  EXPECT_EQ(next(frame_bytes(0, "")).size, sizeof(Header)) << "a frame without payload";
}

TEST(LinkFrame, EveryCutOfAFrameNeedsMoreBytes) {
  const std::string bytes = frame_bytes(8, "12345678");
  // Cuts 0 to 3 end inside the header, where the length can't be read yet; cuts 4 to 11 have the
  // header but not all 8 payload bytes.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(next(bytes.substr(0, cut)).status, Status::kNeedMore) << "cut after " << cut << " bytes";
  }
  EXPECT_EQ(next(bytes).status, Status::kWhole);
}

TEST(LinkFrame, PayloadOverItsBoundBreaksTheProtocolBeforeItComes) {
  // A length of 8 equals the default bound and may still come; 9 is refused with only the header's
  // 4 bytes at hand.
  EXPECT_EQ(next(frame_bytes(8, "")).status, Status::kNeedMore);
  const auto over = next(frame_bytes(9, ""));
  EXPECT_EQ(over.status, Status::kBroken);
  EXPECT_EQ(over.wrong, "a frame of 9 bytes");
}

TEST(LinkFrame, RefusedHeaderBreaksTheProtocolWithTheChecksReason) {
  // A length of 3 is within the bound, so the refusal can only come from the check, and it comes
  // though no payload byte is there.
  const std::string bytes = frame_bytes(3, "");
  const auto frame = link_frame::next_frame<Header>(std::span<const char>(bytes.data(), bytes.size()), 8,
                                                    [](const Header& /*header*/) { return std::string("no"); });
  EXPECT_EQ(frame.status, Status::kBroken);
  EXPECT_EQ(frame.wrong, "no");
}

class LinkFrameStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (const int fd : fds_) {
      if (fd >= 0) {
        (void)close(fd);
      }
    }
  }
  void machine_sends(const std::string& bytes) const {
    ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void machine_closes() {
    (void)close(fds_[1]);
    // TearDown skips a negative descriptor, so this end is not closed twice.
    fds_[1] = -1;
  }
  int port() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(LinkFrameStream, FrameInPartsIsWholeOnceTheLastPartCameAndTheBufferKeepsWhatFollows) {
  link_frame::FrameBuffer<sizeof(Header) + 8> in;
  const std::string first = frame_bytes(8, "12345678");
  // Five bytes are the whole header and one byte of payload.
  machine_sends(first.substr(0, 5));
  ASSERT_EQ(emuhost::fill_from_machine(in, port()), "");
  EXPECT_EQ((in.next<Header>(8, accept_all).status), Status::kNeedMore);
  // The first frame's last 7 bytes arrive together with 2 of the next frame's 4 header bytes.
  machine_sends(first.substr(5) + frame_bytes(1, "x").substr(0, 2));
  ASSERT_EQ(emuhost::fill_from_machine(in, port()), "");
  const auto frame = in.next<Header>(8, accept_all);
  ASSERT_EQ(frame.status, Status::kWhole);
  EXPECT_EQ(std::string(frame.payload.data(), frame.payload.size()), "12345678");
  // The payload is compared before this, since dropping the frame's 12 bytes shifts what the
  // buffer holds.
  in.drop(frame.size);
  // The next frame's first bytes moved to the front: the buffer, exactly one
  // frame long, has room for the rest of it.
  machine_sends(frame_bytes(1, "x").substr(2));
  ASSERT_EQ(emuhost::fill_from_machine(in, port()), "");
  const auto second = in.next<Header>(8, accept_all);
  ASSERT_EQ(second.status, Status::kWhole);
  EXPECT_EQ(std::string(second.payload.data(), second.payload.size()), "x");
}

TEST_F(LinkFrameStream, StreamsEndIsACloseBetweenFramesAndACutInOne) {
  link_frame::FrameBuffer<sizeof(Header) + 8> in;
  machine_closes();
  EXPECT_EQ(emuhost::fill_from_machine(in, port()), "the machine closed the link");
  // A fresh pair replaces the one whose machine end is closed; the buffer can be used again
  // because it received no bytes.
  TearDown();
  SetUp();
  // The header promises 4 bytes and 2 come. The first fill still delivers these 6 bytes though the
  // machine has closed; the second meets the end with a frame unfinished.
  machine_sends(frame_bytes(4, "ab"));
  machine_closes();
  ASSERT_EQ(emuhost::fill_from_machine(in, port()), "");
  EXPECT_EQ(emuhost::fill_from_machine(in, port()), "a frame cut short");
}

}  // namespace
