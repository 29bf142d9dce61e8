// The machine's end of a host link's session, played by a test: each frame
// handed to the session as the link hands it, its header checked first, and
// what the session sends kept while the machine takes it.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace fakes {

template <typename Header>
struct SentFrame {
  Header header;
  std::string payload;
};

// The session's sends; while `takes` is false the machine takes nothing and
// every send fails, as one to a machine that stopped reading does.
template <typename Header>
struct MachineEnd {
  std::vector<SentFrame<Header>> sent;
  bool takes = true;
  int send_calls = 0;

  bool send(const Header& header, std::span<const char> data) {
    ++send_calls;
    if (!takes) {
      return false;
    }
    sent.push_back({header, std::string(data.data(), data.size())});
    return true;
  }
};

// One frame handed to `session` as the link hands it: why the link ends, or "".
template <typename Session, typename Header>
std::string hand_frame(Session& session, const Header& header, const std::string& payload) {
  if (std::string wrong = Session::check_header(header); !wrong.empty()) {
    return wrong;
  }
  return session.handle_frame(header, std::span<const char>(payload.data(), payload.size()));
}

}  // namespace fakes
