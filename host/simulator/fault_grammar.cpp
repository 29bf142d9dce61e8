/*
 * Parses the short texts that describe scripted faults into the values the host acts on. Malformed
 * text is reported through an empty optional or false, not an exception. The numbers in rules and
 * replies go through one strict decimal parser, and each caller adds its own range check on top.
 * The reply parser alone stores its result itself, in the configuration, and does so only once the
 * whole text has been accepted.
 */
#include "host/simulator/fault_grammar.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace emuhost {

// Nine digits reach at most 999999999, which fits an int as well, so stoul cannot overflow here
// and callers may cast to int. Signs, spaces and empty text are refused.
std::optional<unsigned> parse_unsigned(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(text));
}

std::optional<int> parse_errno(const std::string& text) {
  static const std::map<std::string, int> kNames{
      {"EACCES", EACCES}, {"EPERM", EPERM},   {"EIO", EIO},     {"ENOENT", ENOENT},
      {"EPIPE", EPIPE},   {"ENXIO", ENXIO},   {"EBUSY", EBUSY}, {"ECONNREFUSED", ECONNREFUSED},
      {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR}, {"ENODEV", ENODEV},
  };
  if (const auto found = kNames.find(text); found != kNames.end()) {
    return found->second;
  }
  const auto number = parse_unsigned(text);
  // Accepts 1 to 4095; zero is refused because it would mean no error.
  return number && *number > 0 && *number < 4096 ? std::optional<int>(static_cast<int>(*number)) : std::nullopt;
}

std::optional<TransferRule> parse_rule(const std::string& text) {
  // OP@N:ACTION[=VALUE][*COUNT]
  const auto at = text.find('@');
  const auto colon = text.find(':');
  // Requiring '@' at index 1 forces a one-letter operation and also covers a missing '@'.
  if (at != 1 || colon == std::string::npos || colon < at) {
    return std::nullopt;
  }
  TransferRule rule;
  if (text[0] == 'r') {
    rule.op = TransferRule::Op::Read;
  } else if (text[0] == 'w') {
    rule.op = TransferRule::Op::Write;
  } else {
    return std::nullopt;
  }
  // In "w@3:eintr*5" the '@' is at 1 and the colon at 3, so one character, "3", is the first call
  // and "eintr*5" remains as the action.
  const auto first = parse_unsigned(text.substr(at + 1, colon - at - 1));
  std::string action = text.substr(colon + 1);
  // The count comes off before the value is split, so "short=1*3" leaves "short=1" with a count of
  // 3.
  if (const auto star = action.find('*'); star != std::string::npos) {
    const auto count = parse_unsigned(action.substr(star + 1));
    if (!count || *count == 0) {
      return std::nullopt;
    }
    rule.count = *count;
    action.resize(star);
  }
  if (!first || *first == 0) {
    return std::nullopt;
  }
  rule.first = *first;
  const auto equals = action.find('=');
  const std::string name = action.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : action.substr(equals + 1);
  // A value after eintr or zero makes the rule fail, since no later branch takes these names.
  if (name == "eintr" && value.empty()) {
    rule.action = TransferRule::Action::Eintr;
  } else if (name == "zero" && value.empty()) {
    rule.action = TransferRule::Action::Zero;
  } else if (name == "error") {
    const auto err = parse_errno(value);
    if (!err) {
      return std::nullopt;
    }
    rule.action = TransferRule::Action::Error;
    rule.value = *err;
  } else if (name == "short") {
    const auto limit = parse_unsigned(value);
    if (!limit || *limit == 0) {
      return std::nullopt;
    }
    rule.action = TransferRule::Action::Short;
    rule.value = static_cast<int>(*limit);
  } else if (name == "end") {
    // Unlike short, end accepts 0.
    const auto limit = parse_unsigned(value);
    if (!limit) {
      return std::nullopt;
    }
    rule.action = TransferRule::Action::End;
    rule.value = static_cast<int>(*limit);
  } else {
    return std::nullopt;
  }
  return rule;
}

// Stores under the request's number, or under 0 for "*", which serve_misc falls back to when a
// request has no entry of its own. A later text for the same number replaces the earlier one.
bool parse_misc_reply(const std::string& text, HostConfig& config) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string which = text.substr(0, colon);
  const std::string mode = text.substr(colon + 1);
  unsigned ordinal = 0;
  if (which != "*") {
    const auto number = parse_unsigned(which);
    // An explicit 0 is refused because that key stands for "*".
    if (!number || *number == 0) {
      return false;
    }
    ordinal = *number;
  }
  MiscReply reply;
  bool combinable = true;
  std::size_t parts = 0;
  // The bound includes mode.size(), so an empty mode or a trailing comma yields an empty part,
  // which is refused. For "len=60000,stall=600" the parts start at 0 and 10; then start becomes
  // 20, past the size of 19, and the loop ends with parts at 2.
  for (std::size_t start = 0; start <= mode.size(); ++parts) {
    const std::size_t comma = std::min(mode.find(',', start), mode.size());
    const std::string part = mode.substr(start, comma - start);
    start = comma + 1;
    const auto equals = part.find('=');
    const std::string name = part.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
    const auto number = parse_unsigned(value);
    if (name == "normal" && value.empty()) {
      combinable = false;
    } else if (name == "close" && value.empty()) {
      reply.mode = MiscReply::Mode::Close;
      combinable = false;
    } else if (name == "silent" && value.empty()) {
      reply.mode = MiscReply::Mode::Silent;
      combinable = false;
    } else if (name == "cut" && number) {
      reply.mode = MiscReply::Mode::Cut;
      reply.value = *number;
      combinable = false;
    } else if (name == "len" && number && *number <= kMaxRandom) {
      reply.mode = MiscReply::Mode::Length;
      reply.value = *number;
    } else if (name == "stall" && number) {
      // Leaves the mode alone, so a stall works on a normal reply as well as with len.
      reply.stall = *number;
    } else if (name == "fill" && !value.empty() && value.size() % 2 == 0 && value.size() <= 64 &&
               value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      // Cleared so that a repeated fill replaces the earlier one. Each pair of digits makes one
      // byte: "0aff" gives 0x0a and 0xff, and 64 digits give the most, 32 bytes.
      reply.fill.clear();
      for (std::size_t i = 0; i < value.size(); i += 2) {
        reply.fill += static_cast<char>(std::stoul(value.substr(i, 2), nullptr, 16));
      }
    } else {
      return false;
    }
  }
  // Checked after the loop because an exclusive mode may come first or last: "close,stall=5" and
  // "stall=5,close" both fail, while "close" alone passes.
  if (parts > 1 && !combinable) {
    return false;
  }
  config.misc[ordinal] = reply;
  return true;
}

std::optional<QemudAnswer> parse_qemud_answer(const std::string& text) {
  static const std::map<std::string, QemudAnswer> kAnswers{
      {"normal", QemudAnswer::Normal},     {"absent", QemudAnswer::Absent},    {"lower", QemudAnswer::Lower},
      {"reversed", QemudAnswer::Reversed}, {"half", QemudAnswer::HalfThenEnd}, {"split", QemudAnswer::Split},
      {"extra", QemudAnswer::Extra},       {"none", QemudAnswer::None},        {"reset", QemudAnswer::Reset},
  };
  // Names match exactly, case included.
  const auto found = kAnswers.find(text);
  return found != kAnswers.end() ? std::optional(found->second) : std::nullopt;
}

}  // namespace emuhost
