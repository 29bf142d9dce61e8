// The simulated emulator host: channels of the pipe device, the host
// services behind them, the stand-in for the kernel's /dev/random, and the
// faults a test can script into each of them.
//
// Transport code (the FUSE device, the qemud relay) calls in here; this file
// knows nothing of FUSE or sockets.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/simulator/event_log.h"

namespace emuhost {

// A fault for guest read or write calls on a pipe channel: from the
// `first`-th call of that kind on each channel (connect text included), for
// `count` calls in a row.
struct TransferRule {
  enum class Op { Read, Write };
  // End: the call takes at most `value` bytes, then the channel ends.
  enum class Action { Eintr, Error, Short, Zero, End };
  Op op = Op::Write;
  unsigned first = 1;
  unsigned count = 1;
  Action action = Action::Eintr;
  int value = 0;  // errno for Error, byte limit for Short and End
};

// How the "QemuMiscPipe" service answers one request.
struct MiscReply {
  enum class Mode { Normal, Length, Cut, Close, Silent };
  Mode mode = Mode::Normal;
  uint32_t value = 0;  // the length word for Length, the bytes kept for Cut
  // The payload: these bytes repeated instead of random bytes (a broken
  // source), when not empty.
  std::string fill;
  // Only this many bytes of the reply (length word included) are sent; the
  // rest never is, and the channel stays open for later requests.
  std::optional<uint32_t> stall;
};

// How the qemud relay answers a client that has sent a service name.
enum class QemudAnswer { Normal, Absent, Lower, Reversed, HalfThenEnd, Split, Extra, None, Reset };

struct HostConfig {
  std::vector<TransferRule> rules;
  std::set<std::string> refused;       // services whose connect is refused
  std::map<unsigned, MiscReply> misc;  // by request ordinal; 0 applies to every other request
  int pipe_open_error = 0;             // errno for every open of the pipe device
  unsigned pipe_open_eintr = 0;        // opens of the pipe device that fail with EINTR first
  unsigned random_open_eintr = 0;      // the same for the /dev/random stand-in
  int rndaddentropy_error = 0;         // errno for every RNDADDENTROPY
  QemudAnswer qemud = QemudAnswer::Normal;
  std::optional<std::size_t> qemud_take;  // bytes the relay reads from a client before it hangs up
  unsigned pipe_link_end = 0;             // the machine's open at which the host ends its pipe link (0: none)
};

// The longest reply a fault may make the misc service announce.
inline constexpr uint32_t kMaxRandom = 1U << 20;
// The most a guest may ask of it in one request.
inline constexpr uint32_t kMaxAsked = 64U * 1024U;
// A channel's answers that the guest has not read yet: a service makes no
// further answer while they reach this, and writes are refused (EAGAIN), so
// a guest that never reads holds at most this and one answer of the host's.
inline constexpr std::size_t kMaxUnread = std::size_t{64} * 1024;
// A channel's bytes that the host has taken but not yet served (requests
// waiting for room among the unread answers): while they reach this, writes
// are refused (EAGAIN). It holds the longest hw-control frame whole.
inline constexpr std::size_t kMaxUnserved = std::size_t{64} * 1024 + 4;
// A connect text longer than this (without its zero byte) is refused.
inline constexpr std::size_t kMaxConnectText = 4096;

class EmulatorHost {
 public:
  EmulatorHost(HostConfig config, EventLog& events);

  // Pipe device. Results are counts or -errno, as the device gives them.
  int pipe_open(const char* device_name);
  long pipe_write(unsigned id, const char* data, std::size_t size);
  // Blocks until bytes are there, the channel has ended or been released,
  // `interrupted` says so, or the host stops.
  long pipe_read(unsigned id, char* buf, std::size_t size, const std::function<bool()>& interrupted);
  // The same read for a transport that holds no thread while it waits:
  // begin_read counts the call and applies its fault, and gives the result
  // when the read ends at once; otherwise it fills `read`, and
  // try_finish_read gives the result once the channel is readable (nothing
  // before), or interrupt_read ends it.
  struct Read {
    unsigned id = 0;
    unsigned call = 0;
    std::size_t size = 0;
    bool ending = false;
  };
  std::optional<long> begin_read(unsigned id, std::size_t size, Read& read);
  std::optional<long> try_finish_read(const Read& read, char* buf);
  long interrupt_read(const Read& read);
  // A read a link asks for, admitted in one call. One that may not wait
  // (a read now, or a read at the link's bound) and finds nothing there is
  // refused with -EAGAIN and counts as no call; one that a fault holds back
  // is ended and refused so. Otherwise it is answered at once, its bytes in
  // `buf`, or it waits in `read` for try_finish_read.
  struct ReadAdmission {
    enum class How { kAnswered, kRefused, kWaits } how = How::kWaits;
    long value = 0;         // the answer's, when not waiting
    std::size_t bytes = 0;  // of it in `buf`
  };
  ReadAdmission admit_read(unsigned id, std::size_t size, bool may_wait, char* buf, Read& read);
  void pipe_release(unsigned id);
  // Whether a read would return at once: bytes wait, or the channel ended.
  bool pipe_readable(unsigned id);
  // Called, with the host's lock held, each time a channel may have become
  // readable. The listener must not call back into the host, nor write to a
  // guest's stream: it only wakes the transport.
  void on_readable(std::function<void(unsigned)> listener);

  // The /dev/random stand-in.
  int random_open();
  // `in` is what the guest handed over with the request, as much as it said.
  int random_ioctl(unsigned command, std::span<const char> in);
  long random_write(std::size_t size);
  void random_release();

  // A client of the qemud relay asks for `service`; returns the channel that
  // carries its traffic, or nothing when the service is not offered.
  std::optional<unsigned> qemud_connect(const std::string& service);
  void qemud_bytes(unsigned id, const char* data, std::size_t size);
  void qemud_closed(unsigned id);
  // The relay hung up on a client before it had named a service.
  void qemud_hung_up(const std::string& heard);
  // The relay stopped with more of a client's bytes unread than it takes
  // at its end (`taken`): the record lacks what came after.
  void qemud_cut(unsigned id, std::size_t taken);
  // The relay could not accept a client for a reason of the host's own
  // (`error`, an errno: a descriptor limit, say); it tries again shortly.
  void accept_failed(int error);
  QemudAnswer qemud_answer() const;
  std::optional<std::size_t> qemud_take() const;
  unsigned pipe_link_end() const;

  // Replaces the host's faults, as a machine's case begins: later calls
  // take them, and the opens the faults count are counted afresh. Channels
  // keep their numbers and their own count of calls.
  void reconfigure(HostConfig config);

  // Wakes every blocked read; they return the end of the stream.
  void stop();

 private:
  struct Channel {
    std::string connect_text;
    bool bound = false;
    std::string service;
    std::string inbound;
    std::string outbound;
    bool ended = false;
    bool silent = false;
    bool desynchronised = false;
    unsigned reads = 0;
    unsigned writes = 0;
    unsigned requests = 0;
  };

  const TransferRule* rule_for(TransferRule::Op op, unsigned call) const;
  // Applies the fault for this call, if any: its result, or nothing when the
  // call goes ahead (with `size` cut for a short or ending transfer, and
  // `ending` set when the channel ends after it).
  std::optional<long> apply_fault(TransferRule::Op op, unsigned id, unsigned call, std::size_t& size, bool& ending);
  bool offered(const std::string& service) const;
  void deliver(unsigned id, Channel& channel, const char* data, std::size_t size);
  // Serves what the channel has taken, as far as its unread answers leave
  // room; the rest waits for the guest's reads.
  void serve(unsigned id, Channel& channel);
  void serve_misc(unsigned id, Channel& channel);
  void serve_hw_control(unsigned id, Channel& channel);
  void note(const Event& event) { events_.add(event); }
  // The channel, or nothing when it is not open (never opened, released).
  Channel* find(unsigned id);
  void wake(unsigned id);
  // An end=K fault: the channel ends, and nothing more is sent on it.
  void end_by_fault(unsigned id, Channel& channel);

  HostConfig config_;
  EventLog& events_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::map<unsigned, Channel> channels_;
  unsigned next_channel_ = 1;
  unsigned pipe_opens_ = 0;
  unsigned random_opens_ = 0;
  bool stopping_ = false;
  std::function<void(unsigned)> readable_listener_;
};

}  // namespace emuhost
