// The host's event record: what crossed between guest and host in a run,
// as JSON Lines, one object per event, appended as it happens so that a
// test or the demo can follow a run while it goes on. This header is the
// record's one definition and EventLog (event_log.h) its one writer;
// readers use a JSON parser (nlohmann::json, Python's json, jq).
//
// Every event has "kind" first, then the fields of its kind. Bytes that
// crossed are in "hex" (lower-case, every byte); texts the host parsed are
// in "text" and the like, with anything unprintable as \xNN. A string field
// longer than kMaxField keeps its first kMaxField characters, and the event
// gains "truncated": the characters left out.
//
//   kind             fields
//   sandbox-start    pipe, random                  the devices the guest gets
//   guest-pid        pid                           the guest's process id, as seen outside the sandbox
//   guest-exec       command                       just before the guest's command runs
//   guest-timeout                                  the timeout ended the guest
//   sandbox-stopped  signal                        a signal to the sandbox ended the guest
//   guest-exit       status                        128+N for signal N
//   sandbox-end      status[, left_out]            the sandbox's own exit status; left_out: the
//                                                  events the record's limit cost
//   record-cut       limit                         the record reached its limit; later events are
//                                                  counted, not written
//   link-end         link, reason                  a machine's link ("pipe" or "qemud") ended
//   case             name                          a machine's case begins: the host's faults are
//                                                  now the case's (--sweep-control)
//   accept-failed    link, error                   a listener could not accept for a reason of
//                                                  the host's own (link "qemud-relay", "pipe",
//                                                  "qemud" or "control"); it backs off 100 ms
//   link-refused     link, pid                     a connection to a link from a process that is
//                                                  not the machine's, or to "control" from the
//                                                  machine's (pid -1: not known)
//   open             channel, device               a channel of the pipe device opened
//   fault            where, action[, value][, channel, op, call]
//                                                  a scripted fault: where is "pipe-open",
//                                                  "random-open" or "channel"; op "read" or
//                                                  "write", call the channel's call of that op
//   write            channel, call, size, hex | refused   refused: "ended"; "unread" while the
//                                                  channel's answers wait unread, "unserved"
//                                                  while requests it took wait to be served
//                                                  bytes the host took from a guest write
//   read             channel, call, size, gave | interrupted | released
//   connect          channel, service | text, refused
//   request          channel, number, length, text         a misc service request
//   reply            channel, length, sent, hex[, then]    then: "ended" or "stalled"
//   reply            channel, none                 none: "channel-ended" or "host-silent"
//   command          channel, length, text         a hw-control command frame
//   malformed        channel, and request_length | request | header, rest
//   end              channel                       the host ended the channel
//   close            channel[, unparsed]           the guest released the channel
//   random-open
//   random-ioctl     command, size, unsupported
//   rndaddentropy    entropy_count, buf_size[, error]
//   random-write     size
//   random-close
//   qemud-connect    channel, service | service, refused
//   qemud-bytes      channel, size, hex
//   qemud-hang-up    heard
//   qemud-cut        channel, taken                the relay stopped with more of the client's
//                                                  bytes unread than the `taken` it reads at its
//                                                  end: the record lacks the rest
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace emuhost {

inline constexpr std::size_t kMaxField = 8192;

// One event: its kind, then its fields in the order they are set.
class Event {
 public:
  explicit Event(const char* kind) { fields_["kind"] = kind; }
  template <typename Value>
  Event& with(const char* field, Value value) {
    fields_[field] = std::move(value);
    return *this;
  }
  const nlohmann::ordered_json& fields() const { return fields_; }

 private:
  nlohmann::ordered_json fields_;
};

}  // namespace emuhost
