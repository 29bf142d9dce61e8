// The text forms of the host faults that the sandbox's options take.
#pragma once

#include <optional>
#include <string>

#include "host/simulator/emulator_host.h"

namespace emuhost {

// Parses one rule: "w@3:eintr*5", "r@2:short=1", "w@4:error=EIO", "r@1:zero",
// "r@2:end=100".
std::optional<TransferRule> parse_rule(const std::string& text);
// Parses "N:MODE" or "*:MODE" with MODE one of normal, len=L, cut=K, close,
// silent, fill=HEX or stall=K, or a comma-separated mix of len, fill and
// stall ("len=60000,stall=600").
bool parse_misc_reply(const std::string& text, HostConfig& config);
std::optional<QemudAnswer> parse_qemud_answer(const std::string& text);
// errno from its name ("EIO") or number.
std::optional<int> parse_errno(const std::string& text);
// A decimal number of at most 9 digits.
std::optional<unsigned> parse_unsigned(const std::string& text);

}  // namespace emuhost
