// Fuzz target: the host's side of a machine's qemud link. The input is a
// script: each step's first byte says whether the machine sends a frame
// (qemud_link_protocol.h, as it comes off the stream), a relay connection
// answers, or a relay connection hangs up. Relay connections are socket
// pairs whose far end the target plays. The session must never crash, use a
// descriptor it does not hold, or send a frame out of its protocol.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>

#include "host/link/qemud_link_session.h"
#include "wire/link_frame.h"

namespace {

using namespace emuhost;

[[noreturn]] void violated(const char* what) {
  (void)std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The relay's ends of the connections, in the order they were made.
  std::map<int, int> far_ends;
  int made = 0;
  {
    QemudLinkSession session(
        [](const qemud_link::FrameHeader& header, std::span<const char> payload) {
          if (header.reserved != 0 || payload.size() != header.length) {
            violated("a frame's header and its payload differ");
          }
          const bool data_frame =
              header.kind == qemud_link::kData && header.length > 0 && header.length <= qemud_link::kMaxPayload;
          const bool close_frame = header.kind == qemud_link::kClose &&
                                   (header.length == 0 || (header.length == 1 && payload[0] == qemud_link::kResetMark));
          if (!data_frame && !close_frame) {
            violated("a frame out of the protocol sent");
          }
          return true;
        },
        [&far_ends, &made]() {
          int pair[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return -1;
          }
          far_ends[made++] = pair[1];
          return pair[0];
        });
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
      const std::uint8_t step = rest[0];
      rest = rest.subspan(1);
      if (step % 3 == 0) {
        // The machine's next frame, split by the links' own reader.
        const auto frame = link_frame::next_frame<qemud_link::FrameHeader>(
            std::span<const char>(reinterpret_cast<const char*>(rest.data()), rest.size()), qemud_link::kMaxPayload,
            QemudLinkSession::check_header);
        if (frame.status != link_frame::Status::kWhole) {
          break;  // broken, or cut short: the link ends
        }
        rest = rest.subspan(frame.size);
        if (!session.handle_frame(frame.header, frame.payload).empty()) {
          break;
        }
        continue;
      }
      // The relay's side of the connection made `step / 3`-th, modulo.
      if (far_ends.empty()) {
        continue;
      }
      auto far = far_ends.begin();
      std::advance(far, static_cast<long>((step / 3) % far_ends.size()));
      if (step % 3 == 1) {
        (void)send(far->second, "OK", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
      } else {
        (void)close(far->second);
        far_ends.erase(far);
      }
      for (const auto& [connection, relay] : std::map<std::uint32_t, int>(session.relays())) {
        (void)relay;
        (void)session.relay_readable(connection);
      }
    }
  }
  for (const auto& [order, fd] : far_ends) {
    (void)close(fd);
  }
  return 0;
}
