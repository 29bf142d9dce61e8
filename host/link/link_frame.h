// One frame of a machine's link: read as the header whole, checked on its
// own, then exactly the payload it announces, which the check has bounded;
// sent as the header and its payload.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "tools/full_transfer.h"

namespace emuhost {

// Empty, with `header` and the payload's first header.length bytes read, or
// why the link ends. `check` gives what is wrong with a header, or "".
template <typename Header, typename Check>
std::string read_link_frame(int port, Header& header, std::span<char> payload, Check check) {
  ssize_t first = 0;
  do {
    first = recv(port, &header, sizeof(header), MSG_WAITALL);
  } while (first < 0 && errno == EINTR);
  if (first == 0) {
    return "the machine closed the link";
  }
  if (first < 0) {
    return std::string("read: ") + std::strerror(errno);
  }
  if (static_cast<std::size_t>(first) != sizeof(header)) {
    return "a frame cut short";
  }
  if (std::string wrong = check(header); !wrong.empty()) {
    return wrong;
  }
  if (header.length > payload.size() || tools::read_whole(port, payload.data(), header.length) != header.length) {
    return "a frame cut short";
  }
  return {};
}

// Sends one frame to the machine, header then payload; false when the
// machine is gone.
template <typename Header>
bool send_link_frame(int port, const Header& header, std::span<const char> payload) {
  return tools::send_whole(port, &header, sizeof(header)) == sizeof(header) &&
         tools::send_whole(port, payload.data(), payload.size()) == payload.size();
}

// Reads one frame as read_link_frame does and hands it to `session`, whose
// type has the static check_header and take of the links' sessions. Empty,
// or why the link ends.
template <typename Header, typename Session>
std::string take_link_frame(int port, std::span<char> payload, Session& session) {
  Header header{};
  if (std::string wrong = read_link_frame(port, header, payload, Session::check_header); !wrong.empty()) {
    return wrong;
  }
  return session.take(header, std::span<const char>(payload.data(), header.length));
}

}  // namespace emuhost
