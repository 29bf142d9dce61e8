/*
 * Joins the numbered connections of one link to relay sockets, one socket for each number in
 * relays_. Frames that passed check_header enter through handle_frame, which opens, feeds or
 * closes a socket; relay_readable takes the other direction, turning what a socket yields into
 * data or close frames. Trouble with one socket costs only that connection, while a broken rule or
 * a failed send is returned to the caller as the end of the link.
 */
#include "host/link/qemud_link_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "tools/full_transfer.h"

namespace emuhost {

using qemud_link::FrameHeader;

QemudLinkSession::QemudLinkSession(Send send, Connect connect, const tools::SendWaits& waits)
    : send_(std::move(send)), connect_(std::move(connect)), waits_(waits) {}

QemudLinkSession::~QemudLinkSession() {
  for (const auto& [connection, relay] : relays_) {
    (void)close(relay);
  }
}

std::string QemudLinkSession::check_header(const FrameHeader& header) {
  if (header.reserved != 0) {
    return "reserved byte not zero";
  }
  switch (header.kind) {
    case qemud_link::kOpen:
    case qemud_link::kClose:
      // A close from the machine is bare; the mark byte for a reset is sent only towards it.
      if (header.length != 0) {
        return "a payload of " + std::to_string(header.length) + " bytes on kind " + std::to_string(header.kind);
      }
      return {};
    case qemud_link::kData:
      if (header.length == 0 || header.length > qemud_link::kMaxPayload) {
        return "data of " + std::to_string(header.length) + " bytes";
      }
      return {};
    default:
      return "unknown kind " + std::to_string(header.kind);
  }
}

bool QemudLinkSession::send(qemud_link::Kind kind, std::uint32_t connection, std::span<const char> payload) {
  // The cast keeps 16 bits of the size, so a payload must fit them; callers pass at most
  // kMaxPayload bytes.
  const FrameHeader header{kind, 0, static_cast<std::uint16_t>(payload.size()), connection};
  return send_(header, payload);
}

void QemudLinkSession::end_relay(std::uint32_t connection) {
  if (const auto found = relays_.find(connection); found != relays_.end()) {
    (void)close(found->second);
    relays_.erase(found);
  }
}

std::string QemudLinkSession::handle_frame(const FrameHeader& header, std::span<const char> payload) {
  if (header.kind == qemud_link::kOpen) {
    // Numbers must rise and are not reused: with latest_ at 7, an open of 7 ends the link and one
    // of 8 is taken.
    if (header.connection <= latest_) {
      return "connection " + std::to_string(header.connection) + " opened after " + std::to_string(latest_);
    }
    // Set before connecting, so a refused open uses up its number too: data the machine sent
    // before it heard of the refusal is then dropped as stale instead of ending the link.
    latest_ = header.connection;
    const int relay = relays_.size() < qemud_link::kMaxConnections ? connect_() : -1;
    if (relay < 0) {
      if (!send(qemud_link::kClose, header.connection, {})) {
        return "the machine does not take its frames";
      }
    } else {
      relays_[header.connection] = relay;
    }
    return {};
  }
  if (header.connection == 0 || header.connection > latest_) {
    return "connection " + std::to_string(header.connection) + " was never opened";
  }
  const auto found = relays_.find(header.connection);
  if (found == relays_.end()) {
    return {};  // stale: the relay's end crossed it
  }
  if (header.kind == qemud_link::kData) {
    const auto deadline = waits_.now() + std::chrono::seconds(kRelaySendDeadlineS);
    if (tools::send_whole_by(found->second, payload.data(), payload.size(), deadline, waits_) != payload.size()) {
      // The relay hung up, or did not take the bytes within the deadline:
      // bytes of the connection are lost, so the machine hears of a reset.
      end_relay(header.connection);
      const char mark = qemud_link::kResetMark;
      if (!send(qemud_link::kClose, header.connection, std::span<const char>(&mark, 1))) {
        return "the machine does not take its frames";
      }
    }
  } else {
    end_relay(header.connection);
  }
  return {};
}

bool QemudLinkSession::relay_readable(std::uint32_t connection) {
  const auto found = relays_.find(connection);
  if (found == relays_.end()) {
    return true;
  }
  std::array<char, qemud_link::kMaxPayload> buf;
  // Must not block, as one thread serves all connections. Bytes beyond the buffer stay in the
  // socket for the next poll.
  const ssize_t n = recv(found->second, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (n > 0) {
    return send(qemud_link::kData, connection, std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
  }
  // Read before end_relay, whose close() may change errno.
  const bool reset = n < 0 && errno == ECONNRESET;
  end_relay(connection);
  const char mark = qemud_link::kResetMark;
  return send(qemud_link::kClose, connection, reset ? std::span<const char>(&mark, 1) : std::span<const char>());
}

}  // namespace emuhost
