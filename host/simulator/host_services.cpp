// The host services behind the pipe device, and their wire encoding:
// "QemuMiscPipe", which answers each request with a length word and random
// bytes, and "hw-control", which takes command frames.

#include <sys/random.h>

#include <algorithm>
#include <string_view>

#include "host/simulator/emulator_host.h"
#include "host/simulator/fault_grammar.h"

namespace emuhost {
namespace {

// Requests beyond this are not something the guest would send.
constexpr uint32_t kMaxRequest = 4096;

std::string le32(uint32_t value) {
  std::string word(4, '\0');
  for (int i = 0; i < 4; ++i) {
    word[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return word;
}

uint32_t read_le32(const std::string& bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

std::string random_bytes(uint32_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    }
  }
  return bytes;
}

}  // namespace

void EmulatorHost::serve_misc(unsigned id, Channel& channel) {
  // Answers are made only while the guest's unread ones leave room: a
  // write of many requests is answered as the guest reads, so neither the
  // host's memory nor its time grows with what one write asks.
  while (!channel.ended && !channel.silent && channel.outbound.size() < kMaxUnread && channel.inbound.size() >= 4) {
    const uint32_t length = read_le32(channel.inbound);
    if (length > kMaxRequest) {
      // No request is this long: the host drops the client, as a real
      // service would, rather than wait for bytes that never come.
      note(Event("malformed").with("channel", id).with("request_length", length).with("then", "ended"));
      channel.ended = true;
      channel.inbound.clear();
      wake(id);
      return;
    }
    if (channel.inbound.size() < 4 + std::size_t{length}) {
      return;
    }
    const std::string text = channel.inbound.substr(4, length);
    channel.inbound.erase(0, 4 + std::size_t{length});
    const unsigned ordinal = ++channel.requests;
    note(Event("request")
             .with("channel", id)
             .with("number", ordinal)
             .with("length", length)
             .with("text", printable(text)));

    constexpr std::string_view kGet = "get_random=";
    const bool well_formed =
        text.size() > kGet.size() + 1 && text.back() == '\0' && text.compare(0, kGet.size(), kGet) == 0;
    const auto asked =
        well_formed ? parse_unsigned(text.substr(kGet.size(), text.size() - kGet.size() - 1)) : std::nullopt;
    if (!asked || *asked > kMaxAsked) {
      note(Event("malformed").with("channel", id).with("request", printable(text)));
      continue;
    }
    MiscReply reply;
    if (const auto found = config_.misc.find(ordinal); found != config_.misc.end()) {
      reply = found->second;
    } else if (const auto every = config_.misc.find(0); every != config_.misc.end()) {
      reply = every->second;
    }
    uint32_t count = *asked;
    switch (reply.mode) {
      case MiscReply::Mode::Close:
        note(Event("reply").with("channel", id).with("none", "channel-ended"));
        channel.ended = true;
        wake(id);
        return;
      case MiscReply::Mode::Silent:
        note(Event("reply").with("channel", id).with("none", "host-silent"));
        channel.silent = true;
        return;
      case MiscReply::Mode::Length:
        count = reply.value;
        break;
      case MiscReply::Mode::Normal:
      case MiscReply::Mode::Cut:
        break;
    }
    std::string payload = random_bytes(count);
    if (!reply.fill.empty()) {
      for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = reply.fill[i % reply.fill.size()];
      }
    }
    std::string bytes = le32(count) + payload;
    if (reply.mode == MiscReply::Mode::Cut && reply.value < bytes.size()) {
      bytes.resize(reply.value);
      channel.ended = true;
    }
    const bool stalled = reply.stall && *reply.stall < bytes.size();
    if (stalled) {
      bytes.resize(*reply.stall);
    }
    Event event("reply");
    event.with("channel", id).with("length", count).with("sent", bytes.size());
    if (channel.ended || stalled) {
      event.with("then", channel.ended ? "ended" : "stalled");
    }
    note(event.with("hex", hex(bytes.size() > 4 ? bytes.substr(4) : "")));
    channel.outbound += bytes;
    wake(id);
  }
}

void EmulatorHost::serve_hw_control(unsigned id, Channel& channel) {
  while (channel.inbound.size() >= 4) {
    const std::string header = channel.inbound.substr(0, 4);
    if (header.find_first_not_of("0123456789abcdef") != std::string::npos) {
      note(Event("malformed")
               .with("channel", id)
               .with("header", printable(header))
               .with("rest", printable(channel.inbound.substr(4))));
      channel.desynchronised = true;
      channel.inbound.clear();
      return;
    }
    const std::size_t length = std::stoul(header, nullptr, 16);
    if (channel.inbound.size() < 4 + length) {
      return;
    }
    note(Event("command")
             .with("channel", id)
             .with("length", length)
             .with("text", printable(std::string_view(channel.inbound).substr(4, length))));
    channel.inbound.erase(0, 4 + length);
  }
}

}  // namespace emuhost
