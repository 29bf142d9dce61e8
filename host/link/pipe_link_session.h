// The host's side of a machine's pipe link (pipe_link_protocol.h), without
// its transport: every frame from the machine is checked here, field by
// field, against the protocol and the channels this link was given, before
// anything of it reaches the simulated host. A frame that breaks the
// protocol gives the reason the link must end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>

#include "host/simulator/emulator_host.h"
#include "wire/pipe_link_protocol.h"

namespace emuhost {

class PipeLinkSession {
 public:
  // Sends one frame to the machine; false when the machine is gone.
  using Send = std::function<bool(const pipe_link::FrameHeader&, std::span<const char>)>;

  PipeLinkSession(EmulatorHost& host, Send send);
  ~PipeLinkSession();
  PipeLinkSession(const PipeLinkSession&) = delete;
  PipeLinkSession& operator=(const PipeLinkSession&) = delete;

  // What is wrong with a header on its own (its kind, reserved bytes,
  // length and value), so that no payload is read for a bad one; empty
  // when nothing is.
  static std::string check_header(const pipe_link::FrameHeader& header);
  // Takes a frame whose header passed check_header and whose payload was
  // read whole. Returns the reason the link ends (the machine's answers
  // among them: once one could not be sent), or an empty text.
  std::string handle_frame(const pipe_link::FrameHeader& header, std::span<const char> payload);
  // Answers whatever waits on channel `id` and can be answered now.
  // Returns false when the machine is gone.
  bool serve_readable(unsigned id);
  // Releases every channel still open: the link has ended.
  void end();

 private:
  // handle_frame() without its last check, that the answers went out.
  std::string perform_operation(const pipe_link::FrameHeader& header, std::span<const char> payload);
  // Each frame to the machine; a failed one is kept in send_failed_.
  void send(pipe_link::Kind kind, unsigned channel, std::uint32_t request, std::int32_t value,
            std::span<const char> payload = {});
  void answer(unsigned channel, std::uint32_t request, std::int32_t value, std::span<const char> payload = {});
  bool finish(std::uint32_t request, const EmulatorHost::Read& read);
  // Admits read `header` at the host and answers it, unless it waits.
  void admit_read(const pipe_link::FrameHeader& header, bool may_wait);
  std::string release(const pipe_link::FrameHeader& header);
  // Whether a read or a notifying poll waits with this request number.
  bool waiting(std::uint32_t request) const;

  EmulatorHost& host_;
  Send send_;
  std::set<unsigned> channels_;
  // Reads waiting for their channel, by request number, and the polls that
  // asked to be told when their channel is readable, by channel.
  std::map<std::uint32_t, EmulatorHost::Read> reads_;
  std::map<unsigned, std::uint32_t> polls_;
  bool send_failed_ = false;
  unsigned opens_ = 0;
};

}  // namespace emuhost
