// The simulated host's channels of the pipe device, and the faults scripted
// on their transfers. The services behind them are in host_services.cpp.

#include "host/simulator/emulator_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace emuhost {

// Carries guest opens, writes, reads and releases over numbered channels, each holding bytes taken
// from the guest and answers it has not read yet. A write passes its scripted fault, the ended and
// full checks and the connect text before its bytes reach the service, which queues answers; a
// read drains them, and the room it makes lets held requests be served. One mutex guards channels
// and configuration, and the private helpers expect it to be held already. A read that may wait is
// split into begin_read, then try_finish_read until it gives a result, or interrupt_read.
EmulatorHost::EmulatorHost(HostConfig config, EventLog& events) : config_(std::move(config)), events_(events) {}

QemudAnswer EmulatorHost::qemud_answer() const {
  const std::lock_guard lock(mutex_);
  return config_.qemud;
}

std::optional<std::size_t> EmulatorHost::qemud_take() const {
  const std::lock_guard lock(mutex_);
  return config_.qemud_take;
}

unsigned EmulatorHost::pipe_link_end() const {
  const std::lock_guard lock(mutex_);
  return config_.pipe_link_end;
}

void EmulatorHost::reconfigure(HostConfig config) {
  const std::lock_guard lock(mutex_);
  // The open counters restart with the new configuration, so a pipe_open_eintr of 2 fails the next
  // two opens however many came before.
  config_ = std::move(config);
  pipe_opens_ = 0;
  random_opens_ = 0;
}

// The first matching rule in configuration order wins. With first 3 and count 5, calls 3 to 7
// match and call 8 does not, since 8 - 3 is not below 5. Testing call >= first beforehand keeps
// the unsigned subtraction from wrapping.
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
  // Failed opens are counted too, so the EINTR run ends by itself; a configured pipe_open_error
  // then applies to the opens after it.
  if (pipe_opens_ <= config_.pipe_open_eintr) {
    note(Event("fault").with("where", "pipe-open").with("action", "eintr"));
    return -EINTR;
  }
  if (config_.pipe_open_error != 0) {
    note(Event("fault").with("where", "pipe-open").with("action", "error").with("value", config_.pipe_open_error));
    return -config_.pipe_open_error;
  }
  const unsigned id = next_channel_++;
  channels_[id] = Channel{};
  note(Event("open").with("channel", id).with("device", device_name));
  return static_cast<int>(id);
}

// An empty result means the call goes ahead, not that no rule matched: Short and End only lower
// `size` and, for End, set `ending`. The caller must then end the channel itself, once the bytes
// have moved.
std::optional<long> EmulatorHost::apply_fault(TransferRule::Op op, unsigned id, unsigned call, std::size_t& size,
                                              bool& ending) {
  const TransferRule* rule = rule_for(op, call);
  if (rule == nullptr) {
    return std::nullopt;
  }
  const auto fault = [&](const char* action) {
    return Event("fault")
        .with("where", "channel")
        .with("action", action)
        .with("channel", id)
        .with("op", op == TransferRule::Op::Read ? "read" : "write")
        .with("call", call);
  };
  switch (rule->action) {
    case TransferRule::Action::Eintr:
      note(fault("eintr"));
      return -EINTR;
    case TransferRule::Action::Error:
      note(fault("error").with("value", rule->value));
      return -rule->value;
    case TransferRule::Action::Zero:
      note(fault("zero"));
      return 0;
    case TransferRule::Action::Short:
      if (size > static_cast<std::size_t>(rule->value)) {
        note(fault("short").with("value", rule->value));
        size = static_cast<std::size_t>(rule->value);
      }
      break;
    case TransferRule::Action::End:
      note(fault("end").with("value", rule->value));
      size = std::min(size, static_cast<std::size_t>(rule->value));
      ending = true;
      break;
  }
  return std::nullopt;
}

EmulatorHost::Channel* EmulatorHost::find(unsigned id) {
  const auto found = channels_.find(id);
  return found == channels_.end() ? nullptr : &found->second;
}

long EmulatorHost::pipe_write(unsigned id, const char* data, std::size_t size) {
  const std::lock_guard lock(mutex_);
  Channel* open = find(id);
  if (open == nullptr) {
    return -EBADF;
  }
  Channel& channel = *open;
  const unsigned call = ++channel.writes;
  bool ending = false;
  // The fault comes before the state checks, so a scripted errno is returned even on an ended
  // channel. From here on `size` may be smaller than what the guest passed.
  if (const auto faulted = apply_fault(TransferRule::Op::Write, id, call, size, ending)) {
    return *faulted;
  }
  // An end at 0 bytes closes the channel before anything is taken, and the check below then
  // answers this same write with -EPIPE.
  if (ending && size == 0) {
    end_by_fault(id, channel);
  }
  if (channel.ended) {
    note(Event("write").with("channel", id).with("call", call).with("size", size).with("refused", "ended"));
    return -EPIPE;
  }
  // Both limits are tested before any byte is taken, so a refused write can be repeated whole,
  // though it has used up a call number. The size of the write itself is not weighed, so one write
  // can carry `inbound` past its limit.
  if (channel.outbound.size() >= kMaxUnread) {
    note(Event("write").with("channel", id).with("call", call).with("size", size).with("refused", "unread"));
    return -EAGAIN;
  }
  if (channel.inbound.size() >= kMaxUnserved) {
    note(Event("write").with("channel", id).with("call", call).with("size", size).with("refused", "unserved"));
    return -EAGAIN;
  }
  const std::string_view taken(data, size);
  note(Event("write").with("channel", id).with("call", call).with("size", size).with("hex", hex(taken)));
  std::size_t used = 0;
  // The connect text may arrive over several writes and ends at the first zero byte; what follows
  // in the same write is already service data. For "pipe:QemuMiscPipe" and its zero byte, 18
  // bytes, a first write of 22 leaves 4 to deliver. Without a zero byte the whole write is used,
  // so nothing is delivered before the channel is bound.
  if (!channel.bound) {
    const auto zero = taken.find('\0');
    const std::size_t part = zero == std::string_view::npos ? size : zero + 1;
    channel.connect_text.append(taken.substr(0, part));
    used = part;
    if (zero == std::string_view::npos && channel.connect_text.size() > kMaxConnectText) {
      note(Event("connect")
               .with("channel", id)
               .with("text", printable(channel.connect_text.substr(0, kMaxConnectText)))
               .with("refused", "too-long"));
      channel.ended = true;
      channel.connect_text.clear();
      return -ECONNREFUSED;
    }
    if (zero != std::string_view::npos) {
      const std::string text = channel.connect_text.substr(0, channel.connect_text.size() - 1);
      const std::string name = text.rfind("pipe:", 0) == 0 ? text.substr(5) : std::string();
      if (!offered(name)) {
        note(Event("connect").with("channel", id).with("text", printable(text)).with("refused", true));
        channel.ended = true;
        return -ECONNREFUSED;
      }
      channel.bound = true;
      channel.service = name;
      note(Event("connect").with("channel", id).with("service", name));
    }
  }
  if (used < size) {
    deliver(id, channel, data + used, size - used);
  }
  // Ending after delivery lets the service handle and record these bytes, but any answer it just
  // queued is dropped before the guest can read it.
  if (ending) {
    // What this write took is the last the host hears on the channel.
    end_by_fault(id, channel);
  }
  return static_cast<long>(size);
}

void EmulatorHost::deliver(unsigned id, Channel& channel, const char* data, std::size_t size) {
  // Bytes for a silent or desynchronised channel are dropped while the write still reports them as
  // taken, so `inbound` does not grow with data that will not be parsed.
  if (channel.desynchronised || channel.silent) {
    return;
  }
  channel.inbound.append(data, size);
  serve(id, channel);
}

void EmulatorHost::serve(unsigned id, Channel& channel) {
  if (channel.desynchronised || channel.silent || channel.inbound.empty()) {
    return;
  }
  if (channel.service == "QemuMiscPipe") {
    serve_misc(id, channel);
  } else {
    serve_hw_control(id, channel);
  }
}

std::optional<long> EmulatorHost::begin_read(unsigned id, std::size_t size, Read& read) {
  const std::lock_guard lock(mutex_);
  Channel* channel = find(id);
  if (channel == nullptr) {
    return -EBADF;
  }
  read = Read{id, ++channel->reads, size, false};
  if (const auto faulted = apply_fault(TransferRule::Op::Read, id, read.call, read.size, read.ending)) {
    return *faulted;
  }
  // An end at 0 bytes has nothing to wait for, so the read gives end of stream at once. Otherwise
  // `ending` travels in `read` until try_finish_read has handed over the bytes.
  if (read.ending && read.size == 0) {
    note(Event("read").with("channel", id).with("call", read.call).with("size", 0).with("gave", 0));
    end_by_fault(id, *channel);
    return 0;
  }
  return std::nullopt;
}

std::optional<long> EmulatorHost::try_finish_read(const Read& read, char* buf) {
  const std::lock_guard lock(mutex_);
  Channel* channel = find(read.id);
  if (channel == nullptr) {
    // Released while the read waited.
    note(Event("read").with("channel", read.id).with("call", read.call).with("released", true));
    return -EBADF;
  }
  // An ended channel still gives out its queued answers; a count of 0, the end of the stream,
  // comes only once they are drained.
  if (channel->outbound.empty() && !channel->ended && !stopping_) {
    return std::nullopt;
  }
  const std::size_t n = std::min(read.size, channel->outbound.size());
  std::copy_n(channel->outbound.data(), n, buf);
  channel->outbound.erase(0, n);
  note(Event("read").with("channel", read.id).with("call", read.call).with("size", read.size).with("gave", n));
  // With a limit of 100 and 300 bytes queued, the guest gets 100 and end_by_fault discards the
  // other 200.
  if (read.ending) {
    // The bytes this read gave are the last the host sends on the channel.
    end_by_fault(read.id, *channel);
  } else {
    // The room this read made lets requests that waited for it be served.
    serve(read.id, *channel);
  }
  return static_cast<long>(n);
}

EmulatorHost::ReadAdmission EmulatorHost::admit_read(unsigned id, std::size_t size, bool may_wait, char* buf,
                                                     Read& read) {
  using How = ReadAdmission::How;
  // Checked before begin_read, so a refused attempt does not advance the call number that the
  // rules count by.
  if (!may_wait && !pipe_readable(id)) {
    return {How::kRefused, -EAGAIN, 0};
  }
  if (const auto at_once = begin_read(id, size, read)) {
    return {How::kAnswered, *at_once, 0};
  }
  if (const auto done = try_finish_read(read, buf)) {
    return {How::kAnswered, *done, *done > 0 ? static_cast<std::size_t>(*done) : 0};
  }
  // The lock is released between the steps, so another read may have drained the channel since the
  // first check. This call is already counted, so its end is recorded.
  if (!may_wait) {
    (void)interrupt_read(read);
    return {How::kRefused, -EAGAIN, 0};
  }
  return {How::kWaits, 0, 0};
}

long EmulatorHost::interrupt_read(const Read& read) {
  note(Event("read").with("channel", read.id).with("call", read.call).with("interrupted", true));
  return -EINTR;
}

long EmulatorHost::pipe_read(unsigned id, char* buf, std::size_t size, const std::function<bool()>& interrupted) {
  Read read;
  if (const auto at_once = begin_read(id, size, read)) {
    return *at_once;
  }
  for (;;) {
    if (const auto done = try_finish_read(read, buf)) {
      return *done;
    }
    if (interrupted()) {
      return interrupt_read(read);
    }
    // The channel is looked up afresh after each wait: a release may have
    // erased it meanwhile.
    std::unique_lock lock(mutex_);
    const Channel* channel = find(id);
    // The state is tested again under the lock, because an answer queued since try_finish_read
    // would otherwise have sent its notification before the wait began. A missing channel skips
    // the wait, and the next try gives -EBADF.
    if (channel != nullptr && channel->outbound.empty() && !channel->ended && !stopping_) {
      // The timeout bounds how long `interrupted` goes unasked.
      readable_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
}

void EmulatorHost::pipe_release(unsigned id) {
  const std::lock_guard lock(mutex_);
  const Channel* open = find(id);
  if (open == nullptr) {
    return;
  }
  const Channel& channel = *open;
  Event event("close");
  event.with("channel", id);
  if (!channel.inbound.empty() && !channel.desynchronised) {
    event.with("unparsed", printable(channel.inbound));
  }
  note(event);
  // `channel` dangles after this, so the event is recorded first; waking comes after, so a waiting
  // read finds the channel gone.
  channels_.erase(id);
  // A read still waiting on it ends now.
  wake(id);
}

void EmulatorHost::end_by_fault(unsigned id, Channel& channel) {
  channel.ended = true;
  channel.outbound.clear();
  wake(id);
  note(Event("end").with("channel", id));
}

void EmulatorHost::wake(unsigned id) {
  // One condition variable serves the readers of all channels, so waking a single one could pick a
  // reader of another channel.
  readable_.notify_all();
  if (readable_listener_) {
    readable_listener_(id);
  }
}

bool EmulatorHost::pipe_readable(unsigned id) {
  const std::lock_guard lock(mutex_);
  const auto found = channels_.find(id);
  // A missing channel counts as readable because a read on it fails at once instead of waiting.
  // Keep this in step with the wait condition in try_finish_read.
  return found == channels_.end() || found->second.ended || !found->second.outbound.empty() || stopping_;
}

void EmulatorHost::on_readable(std::function<void(unsigned)> listener) {
  const std::lock_guard lock(mutex_);
  readable_listener_ = std::move(listener);
}

void EmulatorHost::stop() {
  const std::lock_guard lock(mutex_);
  stopping_ = true;
  readable_.notify_all();
}

}  // namespace emuhost
