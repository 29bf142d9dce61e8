// Fuzz target: the host's side of a machine's pipe link. The input is what
// a machine sends: its first byte picks the host's faults, the rest are
// frames (pipe_link_protocol.h) as they come off the stream. The session
// must never crash, read or write out of bounds, or answer what nobody
// asked; whatever breaks the protocol ends the link, and the host releases
// what the link held.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>

#include "host/link/pipe_link_session.h"
#include "host/simulator/emulator_host.h"
#include "wire/link_frame.h"

namespace {

using namespace emuhost;

[[noreturn]] void violated(const char* what) {
  (void)std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

HostConfig config_for(std::uint8_t choice) {
  HostConfig config;
  switch (choice % 5) {
    case 1:
      config.rules.push_back({TransferRule::Op::Read, 1, 3, TransferRule::Action::Eintr, 0});
      break;
    case 2:
      config.misc[0] = MiscReply{MiscReply::Mode::Close, 0, {}, std::nullopt};
      break;
    case 3:
      config.misc[0] = MiscReply{MiscReply::Mode::Normal, 0, {}, 10};
      break;
    case 4:
      config.rules.push_back({TransferRule::Op::Write, 2, 1, TransferRule::Action::End, 3});
      break;
    default:
      break;
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  EventLog events(-1);
  EmulatorHost host(config_for(data[0]), events);
  std::set<unsigned> readable;
  host.on_readable([&readable](unsigned id) { readable.insert(id); });
  // Requests the machine has made that may still be answered.
  std::set<std::uint32_t> asked;
  PipeLinkSession session(host, [&asked](const pipe_link::FrameHeader& header, std::span<const char> payload) {
    if (header.kind != pipe_link::kAnswer && header.kind != pipe_link::kReadable) {
      violated("a frame of an unknown kind sent");
    }
    if (payload.size() != header.length || header.length > pipe_link::kMaxRead) {
      violated("an answer's length");
    }
    if (header.kind == pipe_link::kAnswer && asked.count(header.request) == 0) {
      violated("an answer nobody asked for");
    }
    if (header.length > 0 && header.value != static_cast<std::int32_t>(header.length)) {
      violated("a read's answer and its bytes differ");
    }
    return true;
  });
  // The machine's bytes are split into frames by the links' own reader.
  std::span<const char> rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (;;) {
    const auto frame =
        link_frame::next_frame<pipe_link::FrameHeader>(rest, pipe_link::kMaxWrite, PipeLinkSession::check_header);
    if (frame.status != link_frame::Status::kWhole) {
      break;  // broken, or cut short: the link ends
    }
    rest = rest.subspan(frame.size);
    asked.insert(frame.header.request);
    if (!session.handle_frame(frame.header, frame.payload).empty()) {
      break;
    }
    std::set<unsigned> ready;
    ready.swap(readable);
    for (const unsigned id : ready) {
      (void)session.serve_readable(id);
    }
  }
  session.end();
  host.on_readable(nullptr);
  return 0;
}
