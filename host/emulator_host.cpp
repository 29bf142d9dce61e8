/*
 * Plays the host's end of the guest's channels in memory and logs what happens on them. Guest
 * bytes enter through pipe_write or qemud_bytes, and deliver hands them to the parser for the
 * channel's service. Replies gather in the channel's outbound buffer until pipe_read takes them,
 * and the configuration can make opens, transfers and replies go wrong at chosen points. Channel
 * state is guarded by mutex_, which the entry points take and helpers such as deliver, wake and
 * end_by_fault expect to be held already.
 */
#include "emulator_host.h"

#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace emuhost {
namespace {

constexpr unsigned kRndAddEntropy = 0x40085203U;
// Requests or replies beyond this are not something the guest would send.
constexpr uint32_t kMaxRequest = 4096;

// Puts the lowest byte first whatever the machine's own order: 512 becomes the bytes 00 02 00 00.
std::string le32(uint32_t value) {
  std::string word(4, '\0');
  for (int i = 0; i < 4; ++i) {
    word[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return word;
}

// The caller must have at least four bytes. The cast to unsigned char keeps a byte of 0x80 or more
// from being sign-extended over the higher bits.
uint32_t read_le32(const std::string& bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

// A decimal number of at most 9 digits, nothing else.
std::optional<unsigned> parse_decimal(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Nine digits fit in 32 bits, and requiring the parse to stop at the end refuses text such as
  // "512x".
  return !text.empty() && text.size() <= 9 && error == std::errc() && stop == end ? std::optional(value) : std::nullopt;
}

std::string random_bytes(uint32_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so each turn goes on from what is
  // already filled.
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    }
  }
  return bytes;
}

}  // namespace

EmulatorHost::EmulatorHost(HostConfig config, EventLog& events) : config_(std::move(config)), events_(events) {}

// The first matching rule in configuration order wins. Calls are numbered from 1, so first 2 with
// count 3 covers calls 2, 3 and 4. Testing call >= first beforehand keeps the subtraction from
// wrapping. The result points into config_.rules.
const TransferRule* EmulatorHost::rule_for(TransferRule::Op op, unsigned call) const {
  const auto found = std::find_if(config_.rules.begin(), config_.rules.end(), [&](const TransferRule& rule) {
    return rule.op == op && call >= rule.first && call - rule.first < rule.count;
  });
  return found != config_.rules.end() ? &*found : nullptr;
}

bool EmulatorHost::offered(const std::string& service) const {
  return (service == "QemuMiscPipe" || service == "qemud:hw-control") && config_.refused.count(service) == 0;
}

int EmulatorHost::pipe_open(const char* device_name) {
  const std::lock_guard lock(mutex_);
  ++pipe_opens_;
  // The interruptions come before the configured error: with a count of 2, opens 1 and 2 return
  // EINTR and the third meets the error or succeeds. None of these failures uses up a channel id.
  if (pipe_opens_ <= config_.pipe_open_eintr) {
    note("fault pipe-open eintr");
    return -EINTR;
  }
  if (config_.pipe_open_error != 0) {
    note("fault pipe-open error=" + std::to_string(config_.pipe_open_error));
    return -config_.pipe_open_error;
  }
  const unsigned id = next_channel_++;
  channels_[id] = Channel{};
  note("open channel=" + std::to_string(id) + " device=" + device_name);
  return static_cast<int>(id);
}

// A returned value is the call's whole result, and the caller must stop there. With nullopt the
// call goes on, perhaps with a smaller size or with ending set. The channel is left to the caller,
// which ends it once the allowed bytes have passed.
std::optional<long> EmulatorHost::apply_fault(TransferRule::Op op, unsigned call, const std::string& where,
                                              std::size_t& size, bool& ending) {
  const TransferRule* rule = rule_for(op, call);
  if (rule == nullptr) {
    return std::nullopt;
  }
  switch (rule->action) {
    case TransferRule::Action::Eintr:
      note("fault " + where + " eintr");
      return -EINTR;
    case TransferRule::Action::Error:
      note("fault " + where + " error=" + std::to_string(rule->value));
      return -rule->value;
    case TransferRule::Action::Zero:
      note("fault " + where + " zero");
      return 0;
    case TransferRule::Action::Short:
      // Unlike End, a Short rule is logged only when it really cuts the transfer.
      if (size > static_cast<std::size_t>(rule->value)) {
        note("fault " + where + " short=" + std::to_string(rule->value));
        size = static_cast<std::size_t>(rule->value);
      }
      break;
    case TransferRule::Action::End:
      note("fault " + where + " end=" + std::to_string(rule->value));
      size = std::min(size, static_cast<std::size_t>(rule->value));
      ending = true;
      break;
  }
  return std::nullopt;
}

long EmulatorHost::pipe_write(unsigned id, const char* data, std::size_t size) {
  const std::lock_guard lock(mutex_);
  Channel& channel = channels_[id];
  // Counted before the fault check, so an interrupted write uses a number too and its retry is
  // matched against the rules as the next call.
  const unsigned call = ++channel.writes;
  const std::string where = "channel=" + std::to_string(id) + " write#" + std::to_string(call);
  bool ending = false;
  if (const auto faulted = apply_fault(TransferRule::Op::Write, call, where, size, ending)) {
    return *faulted;
  }
  // An End rule that allows no bytes ends the channel now, so this same write is refused just
  // below.
  if (ending && size == 0) {
    end_by_fault(id, channel);
  }
  if (channel.ended) {
    note("write " + where + " size=" + std::to_string(size) + " refused=ended");
    return -EPIPE;
  }
  if (ending) {
    // Whatever this write takes is the last the host hears on the channel.
  }
  const std::string_view taken(data, size);
  note("write " + where + " size=" + std::to_string(size) + " hex=" + hex(taken));
  std::size_t used = 0;
  if (!channel.bound) {
    // The connect text runs to its zero byte and may be spread over several writes. One write may
    // also carry the first service bytes behind it, so used marks where those begin:
    // "pipe:QemuMiscPipe" has its zero at index 17, giving a part of 18.
    const auto zero = taken.find('\0');
    const std::size_t part = zero == std::string_view::npos ? size : zero + 1;
    channel.connect_text.append(taken.substr(0, part));
    used = part;
    if (zero != std::string_view::npos) {
      const std::string text = channel.connect_text.substr(0, channel.connect_text.size() - 1);
      // Text without the prefix becomes an empty name, which offered refuses.
      const std::string name = text.rfind("pipe:", 0) == 0 ? text.substr(5) : std::string();
      if (!offered(name)) {
        note("connect channel=" + std::to_string(id) + " text=" + quoted(text) + " refused");
        channel.ended = true;
        return -ECONNREFUSED;
      }
      channel.bound = true;
      channel.service = name;
      note("connect channel=" + std::to_string(id) + " service=" + name);
    }
  }
  if (used < size) {
    deliver(id, channel, data + used, size - used);
  }
  if (ending) {
    // What this write took is the last the host hears on the channel.
    end_by_fault(id, channel);
  }
  // A Short or End rule may have lowered size, so the guest learns how much was really taken and
  // can send the rest.
  return static_cast<long>(size);
}

// Bytes for a desynchronised or silent channel are dropped, though the guest's write still
// succeeds. Others are appended, because a request or frame can arrive in pieces.
void EmulatorHost::deliver(unsigned id, Channel& channel, const char* data, std::size_t size) {
  if (channel.desynchronised || channel.silent) {
    return;
  }
  channel.inbound.append(data, size);
  if (channel.service == "QemuMiscPipe") {
    serve_misc(id, channel);
  } else {
    serve_hw_control(id, channel);
  }
}

void EmulatorHost::serve_misc(unsigned id, Channel& channel) {
  const std::string ch = "channel=" + std::to_string(id);
  while (!channel.ended && !channel.silent && channel.inbound.size() >= 4) {
    const uint32_t length = read_le32(channel.inbound);
    if (length > kMaxRequest) {
      // No request is this long: the host drops the client, as a real
      // service would, rather than wait for bytes that never come.
      note("malformed " + ch + " request-length=" + std::to_string(length) + ", channel ended");
      channel.ended = true;
      channel.inbound.clear();
      wake(id);
      return;
    }
    // An incomplete request stays buffered with its length word and is parsed afresh at the next
    // delivery. A length of 15 needs 19 bytes in all.
    if (channel.inbound.size() < 4 + std::size_t{length}) {
      return;
    }
    const std::string text = channel.inbound.substr(4, length);
    channel.inbound.erase(0, 4 + std::size_t{length});
    // Malformed requests are counted too, so they shift the numbers by which later replies are
    // configured.
    const unsigned ordinal = ++channel.requests;
    note("request " + ch + " number=" + std::to_string(ordinal) + " length=" + std::to_string(length) +
         " text=" + quoted(text));

    constexpr std::string_view kGet = "get_random=";
    // Needs at least one character between the 11-byte prefix and the closing zero;
    // "get_random=512" with its zero is 15 bytes.
    const bool well_formed =
        text.size() > kGet.size() + 1 && text.back() == '\0' && text.compare(0, kGet.size(), kGet) == 0;
    const auto asked =
        well_formed ? parse_decimal(text.substr(kGet.size(), text.size() - kGet.size() - 1)) : std::nullopt;
    if (!asked || *asked > kMaxRandom) {
      note("malformed " + ch + " request=" + quoted(text) + " unanswered");
      continue;
    }
    MiscReply reply;
    // A reply set for this request's number takes precedence over entry 0, which serves all other
    // numbers. With neither, the default MiscReply applies.
    if (const auto found = config_.misc.find(ordinal); found != config_.misc.end()) {
      reply = found->second;
    } else if (const auto every = config_.misc.find(0); every != config_.misc.end()) {
      reply = every->second;
    }
    uint32_t count = *asked;
    switch (reply.mode) {
      case MiscReply::Mode::Close:
        note("reply " + ch + " none, channel ended");
        channel.ended = true;
        wake(id);
        return;
      case MiscReply::Mode::Silent:
        note("reply " + ch + " none, host silent");
        channel.silent = true;
        return;
      case MiscReply::Mode::Length:
        // Both the length word and the payload follow this value, so the reply is consistent in
        // itself but may differ from what was asked.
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
    // The cut counts the length word: a value of 10 leaves 4 length bytes and 6 of payload, while
    // the word still announces the full count. The reader gets these bytes before it sees the end.
    if (reply.mode == MiscReply::Mode::Cut && reply.value < bytes.size()) {
      bytes.resize(reply.value);
      channel.ended = true;
    }
    // The limit again includes the length word. Unlike a cut, a stall alone leaves the channel
    // open, so a reader wanting the rest waits. A later request's reply would follow directly
    // behind the shortened one.
    const bool stalled = reply.stall && *reply.stall < bytes.size();
    if (stalled) {
      bytes.resize(*reply.stall);
    }
    note("reply " + ch + " length=" + std::to_string(count) + " sent=" + std::to_string(bytes.size()) +
         (channel.ended ? " then-ended" : "") + (stalled ? " then-stalled" : "") + " hex=" + hex(bytes.size() > 4 ? bytes.substr(4) : ""));
    channel.outbound += bytes;
    wake(id);
  }
}

// Takes frames of four hex digits and a payload, and sends no answer: "0017" announces 23 bytes. A
// partial frame waits in inbound for more.
void EmulatorHost::serve_hw_control(unsigned id, Channel& channel) {
  const std::string ch = "channel=" + std::to_string(id);
  while (channel.inbound.size() >= 4) {
    const std::string header = channel.inbound.substr(0, 4);
    // Uppercase digits are refused as well. The check also ensures that stoul below gets only
    // digits it can convert. After a bad header the next frame's start is unknown, so the channel
    // is given up for parsing.
    if (header.find_first_not_of("0123456789abcdef") != std::string::npos) {
      note("malformed " + ch + " header=" + quoted(header) + " rest=" + quoted(channel.inbound.substr(4)));
      channel.desynchronised = true;
      channel.inbound.clear();
      return;
    }
    const std::size_t length = std::stoul(header, nullptr, 16);
    if (channel.inbound.size() < 4 + length) {
      return;
    }
    note("command " + ch + " length=" + std::to_string(length) +
         " text=" + quoted(std::string_view(channel.inbound).substr(4, length)));
    channel.inbound.erase(0, 4 + length);
  }
}

// Blocks until there is output, the channel has ended, the host is stopping or the caller reports
// an interruption. The interrupted callback runs with mutex_ held. The channel must not be
// released during the wait, since a reference to it is kept across it.
long EmulatorHost::pipe_read(unsigned id, char* buf, std::size_t size, const std::function<bool()>& interrupted) {
  std::unique_lock lock(mutex_);
  Channel& channel = channels_[id];
  const unsigned call = ++channel.reads;
  const std::string where = "channel=" + std::to_string(id) + " read#" + std::to_string(call);
  bool ending = false;
  if (const auto faulted = apply_fault(TransferRule::Op::Read, call, where, size, ending)) {
    return *faulted;
  }
  // Handled before the wait, because a read that may give nothing has no output to wait for.
  if (ending && size == 0) {
    note("read " + where + " size=0 gave=0");
    end_by_fault(id, channel);
    return 0;
  }
  while (channel.outbound.empty() && !channel.ended && !stopping_) {
    if (interrupted()) {
      note("read " + where + " interrupted");
      return -EINTR;
    }
    // Output, an end or a stop wakes this at once. An interruption does not signal readable_, so
    // the wait is cut into 50 ms slices to ask again.
    readable_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Buffered output is handed over even on an ended channel or while stopping; 0 follows once it
  // is used up.
  const std::size_t n = std::min(size, channel.outbound.size());
  std::copy_n(channel.outbound.data(), n, buf);
  channel.outbound.erase(0, n);
  note("read " + where + " size=" + std::to_string(size) + " gave=" + std::to_string(n));
  if (ending) {
    // The bytes this read gave are the last the host sends on the channel.
    end_by_fault(id, channel);
  }
  return static_cast<long>(n);
}

void EmulatorHost::pipe_release(unsigned id) {
  const std::lock_guard lock(mutex_);
  const Channel& channel = channels_[id];
  std::string line = "close channel=" + std::to_string(id);
  // Leftover bytes show a request or frame the guest did not finish. A desynchronised channel is
  // left out because its remainder was logged when the bad header was found.
  if (!channel.inbound.empty() && !channel.desynchronised) {
    line += " unparsed=" + quoted(channel.inbound);
  }
  note(line);
  channels_.erase(id);
}

int EmulatorHost::random_open() {
  const std::lock_guard lock(mutex_);
  if (++random_opens_ <= config_.random_open_eintr) {
    note("fault random-open eintr");
    return -EINTR;
  }
  note("random open");
  return 0;
}

int EmulatorHost::random_ioctl(unsigned command, const void* data, std::size_t size) {
  const std::lock_guard lock(mutex_);
  // The two 32-bit header fields read below need 8 bytes.
  if (command != kRndAddEntropy || size < 8) {
    note("random ioctl command=" + std::to_string(command) + " unsupported");
    return -ENOTTY;
  }
  int32_t header[2];
  std::memcpy(header, data, sizeof(header));
  note("rndaddentropy entropy_count=" + std::to_string(header[0]) + " buf_size=" + std::to_string(header[1]) +
       (config_.rndaddentropy_error != 0 ? " error=" + std::to_string(config_.rndaddentropy_error) : ""));
  return -config_.rndaddentropy_error;
}

long EmulatorHost::random_write(std::size_t size) {
  note("random write size=" + std::to_string(size));
  return static_cast<long>(size);
}

void EmulatorHost::random_release() { note("random close"); }

std::optional<unsigned> EmulatorHost::qemud_connect(const std::string& service) {
  const std::lock_guard lock(mutex_);
  // The relay offers hw-control whether or not the pipe device does.
  const std::string pipe_name = "qemud:" + service;
  if (service != "hw-control") {
    note("qemud connect service=" + quoted(service) + " refused");
    return std::nullopt;
  }
  const unsigned id = next_channel_++;
  Channel& channel = channels_[id];
  // The service is already named, so there is no connect text to await and the first bytes go
  // straight to the parser.
  channel.bound = true;
  channel.service = pipe_name;
  note("qemud connect channel=" + std::to_string(id) + " service=" + service);
  return id;
}

// Goes directly to deliver, so the transfer rules for pipe writes do not apply here.
void EmulatorHost::qemud_bytes(unsigned id, const char* data, std::size_t size) {
  const std::lock_guard lock(mutex_);
  note("qemud bytes channel=" + std::to_string(id) + " size=" + std::to_string(size) +
       " hex=" + hex(std::string_view(data, size)));
  deliver(id, channels_[id], data, size);
}

// Takes no lock itself, because pipe_release does.
void EmulatorHost::qemud_closed(unsigned id) { pipe_release(id); }

void EmulatorHost::qemud_hung_up(const std::string& heard) {
  const std::lock_guard lock(mutex_);
  note("qemud hang-up heard=" + quoted(heard));
}

// Discards replies the guest has not read yet, unlike a Cut reply, whose bytes stay readable. The
// state is changed before wake, so that whoever is woken finds the channel ended.
void EmulatorHost::end_by_fault(unsigned id, Channel& channel) {
  channel.ended = true;
  channel.outbound.clear();
  wake(id);
  note("end channel=" + std::to_string(id));
}

// Reaches both a blocked pipe_read and the listener. The listener runs with mutex_ held, so it
// should note the id and leave calls into the host for later.
void EmulatorHost::wake(unsigned id) {
  readable_.notify_all();
  if (readable_listener_) {
    readable_listener_(id);
  }
}

bool EmulatorHost::pipe_readable(unsigned id) {
  const std::lock_guard lock(mutex_);
  const auto found = channels_.find(id);
  // Readable means that a read would not block, which also holds for an ended channel, an unknown
  // id and a stopping host.
  return found == channels_.end() || found->second.ended || !found->second.outbound.empty() || stopping_;
}

// An empty function removes the listener. Since wake runs under the same lock, the old one is not
// called after this returns.
void EmulatorHost::on_readable(std::function<void(unsigned)> listener) {
  const std::lock_guard lock(mutex_);
  readable_listener_ = std::move(listener);
}

// Releases blocked reads, and later ones no longer wait. The listener is not told.
void EmulatorHost::stop() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
  readable_.notify_all();
}

}  // namespace emuhost
