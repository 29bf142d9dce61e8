#!/usr/bin/env python3
"""The suite against single mistakes: each mutation below puts one small
mistake into the tree (one text replaced by another, in one file), builds,
and runs the tiers of the suite that can see it, fastest first, until one
fails. A mutation that no tier catches survives; those marked equivalent
say why no input can tell them from the code as it is, and those marked
untested why no test does, where an input could (counted apart).

Works on a copy of the working tree (build/mutation-tree, see
tree_copy.py), never the tree itself, with build directories inside the
copy (build/mutation, and build/mutation-sanitize for the sanitizer tier);
each tier runs as the README's test command runs it (ctest, as many jobs as
the processors this may use, at most eight). Prints a table.

Usage: tests/mutation/mutate.py [--only SUBSTRING] [--jobs N] [--check]
"""
import argparse
import dataclasses
import os
import subprocess
import sys
import time

import tree_copy

# Tiers, fastest first: a name and the CTest labels it runs (ctest -L).
UNIT_LINKS = "^link-session$"
MACHINE = "^machine-link$"
SANDBOX = "^(sandbox|floors)$"
UNIT_GUEST = "^unit$"
HOST_TIERS = [("unit", UNIT_LINKS), ("machine", MACHINE), ("sandbox", SANDBOX)]
# The guest link's device below the machine (its own tier: the machine's
# scenarios are the vm label's, not run here).
GUEST_LINK_TIERS = [("guest link", "^guest-link$")]
GUEST_TIERS = [("unit", UNIT_GUEST), ("sandbox", SANDBOX), ("sweep", "^fault-sweep$")]
# The machine sweep's driver (vm/sweep.py) against a runner, a sandbox and a
# checker of the test's own.
DRIVER_TIERS = [("sweep driver", "^sweep-driver$")]


@dataclasses.dataclass
class Mutation:
    name: str
    path: str
    old: str
    new: str
    tiers: list = dataclasses.field(default_factory=lambda: HOST_TIERS)
    equivalent: str = ""  # why no input can tell it apart from the code, when none can
    untested: str = ""  # why no test tells it apart, where an input could


def host(name, path, old, new, equivalent="", untested=""):
    return Mutation(name, path, old, new, HOST_TIERS, equivalent, untested)


def guest(name, path, old, new, tiers=None, equivalent=""):
    return Mutation(name, path, old, new, tiers or GUEST_TIERS, equivalent)


def driver(name, old, new):
    return Mutation(name, "vm/sweep.py", old, new, DRIVER_TIERS)


def link(name, path, old, new, equivalent=""):
    return Mutation(name, path, old, new, GUEST_LINK_TIERS, equivalent)


FRAME = "wire/link_frame.h"
TRANSPORT = "host/link/link_transport.h"
SESSION = "host/link/pipe_link_session.cpp"
PIPE = "host/link/pipe_link.cpp"
QEMUD = "host/link/qemud_link.cpp"
QEMUD_SESSION = "host/link/qemud_link_session.cpp"
STREAM = "host/link/link_stream.cpp"
LOG = "host/simulator/event_log.cpp"
HOST = "host/simulator/emulator_host.cpp"
DEVICE = "vm/guest/link/pipe_device.cpp"
CLIENT = "vm/guest/link/pipe_link_client.cpp"
RELAY = "vm/guest/link/qemud_socket.cpp"
SHARES = "vm/guest/link/shares.cpp"
LIMITS = "vm/guest/link/limits.h"
CALLERS = "vm/guest/link/callers.cpp"
CHECKS = "vm/guest/link/answer_checks.cpp"

MUTATIONS = [
    host("link frame: a header is checked only once its payload came", FRAME,
         "  if (!frame.wrong.empty()) {\n    frame.status = Status::kBroken;\n    return frame;\n  }\n"
         "  if (bytes.size() - sizeof(Header) < frame.header.length) {\n    return frame;\n  }\n",
         "  if (bytes.size() - sizeof(Header) < frame.header.length) {\n    return frame;\n  }\n"
         "  if (!frame.wrong.empty()) {\n    frame.status = Status::kBroken;\n    return frame;\n  }\n"),
    host("link frame: a payload of exactly its bound breaks the protocol", FRAME,
         "frame.header.length > max_payload", "frame.header.length >= max_payload"),
    host("link frame: the payload's bound doubled", FRAME,
         "frame.wrong.empty() && frame.header.length > max_payload", "frame.wrong.empty() && frame.header.length > 2 * max_payload"),
    host("link frame: a frame one byte short is taken as whole", FRAME,
         "bytes.size() - sizeof(Header) < frame.header.length", "bytes.size() - sizeof(Header) + 1 < frame.header.length"),
    host("link frame: the buffer keeps its taken bytes at the front", FRAME,
         "    if (start_ > 0) {\n", "    if (false) {\n"),
    host("link frame: a close inside a frame is taken as a close between frames", TRANSPORT,
         "in.held().empty() ? \"the machine closed the link\" : \"a frame cut short\"",
         "\"the machine closed the link\""),
    host("pipe link: the second reserved byte is not checked", SESSION, " || header.reserved[1] != 0", ""),
    host("pipe link: the third reserved byte is not checked", SESSION, " || header.reserved[2] != 0", ""),
    host("pipe link: a write of 0 bytes is accepted", SESSION,
         "header.length == 0 || header.length > pipe_link::kMaxWrite", "header.length > pipe_link::kMaxWrite"),
    host("pipe link: a write of exactly 64 KiB is refused", SESSION,
         "header.length > pipe_link::kMaxWrite", "header.length >= pipe_link::kMaxWrite"),
    host("pipe link: a write of 64 KiB + 1 passes the check", SESSION,
         "header.length > pipe_link::kMaxWrite", "header.length > pipe_link::kMaxWrite + 1"),
    host("pipe link: a read of 0 bytes is accepted", SESSION, "header.value <= 0 ||", "header.value < 0 ||"),
    host("pipe link: a read of exactly 64 KiB is refused", SESSION,
         "static_cast<std::uint32_t>(header.value) > pipe_link::kMaxRead",
         "static_cast<std::uint32_t>(header.value) >= pipe_link::kMaxRead"),
    host("pipe link: a read of 64 KiB + 1 is accepted", SESSION,
         "static_cast<std::uint32_t>(header.value) > pipe_link::kMaxRead",
         "static_cast<std::uint32_t>(header.value) > pipe_link::kMaxRead + 1"),
    host("pipe link: a poll of any value is accepted", SESSION,
         "if (header.value != 0 && header.value != pipe_link::kPollNotify) {", "if (false) {"),
    host("pipe link: a value on a kind that has none is accepted", SESSION,
         "if (!has_value && header.value != 0) {", "if (false) {"),
    host("pipe link: a read now waits as a read does", SESSION,
         "      // What is there is given, else -EAGAIN.",
         "      if (header.value > 0) {\n        return perform_operation("
         "FrameHeader{pipe_link::kRead, {}, header.channel, header.request, header.value, 0}, payload);\n      }\n"
         "      // What is there is given, else -EAGAIN."),
    host("pipe link: a read now may take the number of a waiting request", SESSION,
         "      if (waiting(header.request)) {\n        return \"request \" + std::to_string(header.request) + \" is in use\";\n"
         "      }\n      // What is there", "      // What is there"),
    host("pipe link: a read now of an empty channel counted as one of its reads", HOST,
         "  if (!may_wait && !pipe_readable(id)) {\n    return {How::kRefused, -EAGAIN, 0};\n  }\n", ""),
    host("pipe link: a read now's fault error answered as the channel's end", HOST,
         "    return {How::kAnswered, *at_once, 0};", "    return {How::kAnswered, *at_once < 0 ? 0 : *at_once, 0};"),
    host("pipe link: an answer frame from the machine passes the header check", SESSION,
         "    case pipe_link::kInterrupt:\n    case pipe_link::kRelease:\n      break;",
         "    case pipe_link::kAnswer:\n    case pipe_link::kInterrupt:\n    case pipe_link::kRelease:\n      break;"),
    host("pipe link: an open result of 0 taken as a channel", SESSION, "if (opened > 0) {", "if (opened >= 0) {",
         "the host numbers its channels from 1, so an open never gives 0"),
    host("pipe link: a failed open answered as success", SESSION, "opened > 0 ? 0 : opened", "0"),
    host("pipe link: a read may be the 1,025th waiting", SESSION,
         "admit_read(header, reads_.size() + polls_.size() < pipe_link::kMaxWaiting);",
         "admit_read(header, reads_.size() + polls_.size() <= pipe_link::kMaxWaiting);"),
    host("pipe link: waiting polls not counted against a read's waiting limit", SESSION,
         "admit_read(header, reads_.size() + polls_.size() < pipe_link::kMaxWaiting);",
         "admit_read(header, reads_.size() < pipe_link::kMaxWaiting);"),
    host("pipe link: a read beyond the waiting limit answered -EBUSY", HOST,
         "    return {How::kRefused, -EAGAIN, 0};\n  }\n  if (const auto at_once",
         "    return {How::kRefused, -EBUSY, 0};\n  }\n  if (const auto at_once"),
    host("pipe link: a later poll does not replace the earlier one", SESSION,
         "      polls_.erase(id);\n      if (header.value == pipe_link::kPollNotify && waiting",
         "      if (header.value == pipe_link::kPollNotify && waiting"),
    host("pipe link: a notifying poll may be the 1,025th waiting", SESSION,
         "        if (reads_.size() + polls_.size() >= pipe_link::kMaxWaiting) {",
         "        if (reads_.size() + polls_.size() > pipe_link::kMaxWaiting) {"),
    host("pipe link: every poll that finds nothing registers, asked or not", SESSION,
         "if (!readable && header.value == pipe_link::kPollNotify) {", "if (!readable) {"),
    host("pipe link: a poll never answers readable", SESSION, "readable ? pipe_link::kPollReadable : 0", "0"),
    host("pipe link: a poll does not serve what came between the look and the registration", SESSION,
         "      // Bytes that came between the look and the registration wake it now.\n      // (A send that fails there is kept, and handle_frame() ends the link.)\n      (void)serve_readable(id);\n",
         "",
         untested="the bytes must arrive on another thread between two lines; every wake-up after them serves the poll"),
    host("pipe link: an interrupt ends a waiting read of another channel", SESSION,
         "found != reads_.end() && found->second.id == id", "found != reads_.end()"),
    host("pipe link: an interrupted read stays waiting", SESSION,
         "        reads_.erase(found);\n", ""),
    host("pipe link: a released channel's notifying poll stays registered", SESSION,
         "  channels_.erase(id);\n  polls_.erase(id);\n", "  channels_.erase(id);\n"),
    host("pipe link: serve_readable tries the waiting reads of every channel", SESSION,
         "if (it->second.id == id && finish(", "if (finish("),
    host("pipe link: a notification sent before its channel is readable", SESSION,
         "found != polls_.end() && host_.pipe_readable(id)", "found != polls_.end()"),
    host("pipe link: sends go on after one has failed", SESSION,
         "if (!send_failed_ && !send_(header, payload)) {", "if (!send_(header, payload)) {"),
    host("pipe link: a notification stays registered once sent", SESSION,
         "    polls_.erase(found);\n    send(pipe_link::kReadable", "    send(pipe_link::kReadable"),
    host("pipe link: serve_readable never reports a machine that takes no answers", SESSION,
         "  return !send_failed_;\n}\n\nvoid PipeLinkSession::end()", "  return true;\n}\n\nvoid PipeLinkSession::end()"),
    host("pipe link: a failed answer does not end the link", SESSION,
         "if (wrong.empty() && send_failed_) {", "if (false) {"),
    host("pipe link: a notifying poll may take a waiting read's number", SESSION,
         "return poll.second == request; }", "return poll.second == request && false; }"),
    host("pipe link: an interrupted poll ends the link", PIPE,
         "wait_ms) < 0 && errno != EINTR)",
         "wait_ms) < 0)",
         ("poll fails with EINTR only when a signal handler runs, and host/ installs none: the sandbox "
          "blocks the signals it takes (CHLD, TERM, INT, HUP, PIPE) and takes them with sigtimedwait")),
    host("pipe link: any_of for all_of (only the first ready channel served per wake-up)", PIPE,
         "if (!std::all_of(ready.begin(), ready.end(),", "if (!std::any_of(ready.begin(), ready.end(),",
         "each turn of the loop takes at most one frame, and a frame readies at most one channel, so the "
         "set holds one channel at each wake-up, where any_of and all_of agree"),
    host("pipe link: the wake-up eventfd is blocking", PIPE, "EFD_CLOEXEC | EFD_NONBLOCK", "EFD_CLOEXEC",
         "the eventfd is read only after poll has found it readable"),
    host("pipe link: a machine that takes no answers on a wake-up does not end the link", PIPE,
         "return \"the machine does not take its answers\";", "continue;"),
    host("pipe link: the host's readable callback left on the ended link", PIPE,
         "  host_.on_readable(nullptr);\n  const std::lock_guard lock(ready_mutex_);",
         "  const std::lock_guard lock(ready_mutex_);"),
    host("pipe link: the processor budget never holds the machine's frames", "host/link/cpu_budget.h",
         "if (tokens_ >= 0) {", "if (true) {"),
    host("qemud link: data of exactly 4 KiB is refused", QEMUD_SESSION,
         "header.length > qemud_link::kMaxPayload", "header.length >= qemud_link::kMaxPayload"),
    host("qemud link: frames for connection 0 are dropped as stale", QEMUD_SESSION, "header.connection == 0 || ", ""),
    host("qemud link: a relay that fails a write is closed without a kClose to the machine", QEMUD_SESSION,
         "      if (!send(qemud_link::kClose, header.connection, std::span<const char>(&mark, 1))) {\n"
         "        return \"the machine does not take its frames\";\n      }\n",
         "      (void)mark;\n"),
    host("qemud link: EAGAIN on a relay read taken as a hang-up", QEMUD_SESSION,
         "errno == EINTR || errno == EAGAIN", "errno == EINTR"),
    host("qemud link: a relay served only on POLLIN", QEMUD,
         "if (fds[i].revents != 0 && !session.relay_readable", "if ((fds[i].revents & POLLIN) != 0 && !session.relay_readable",
         "a local socket whose peer hangs up or resets is readable too"),
    host("qemud link: relay connections left open when the session ends", QEMUD_SESSION,
         "  for (const auto& [connection, relay] : relays_) {\n    (void)close(relay);\n  }\n", ""),
    host("qemud link: an interrupted poll ends the link", QEMUD,
         "if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {",
         "if (poll(fds.data(), fds.size(), -1) < 0) {",
         ("poll fails with EINTR only when a signal handler runs, and host/ installs none: the sandbox "
          "blocks the signals it takes (CHLD, TERM, INT, HUP, PIPE) and takes them with sigtimedwait")),
    host("qemud link: a machine that takes no frames does not end the link", QEMUD_SESSION,
         "      if (!send(qemud_link::kClose, header.connection, {})) {\n        return \"the machine does not take its frames\";\n      }",
         "      (void)send(qemud_link::kClose, header.connection, {});"),
    host("qemud link: a machine that takes no frames from the relay's side keeps its link", QEMUD,
         "      if (fds[i].revents != 0 && !session.relay_readable(connections[i - 1])) {",
         "      if (fds[i].revents != 0 && !session.relay_readable(connections[i - 1]) && false) {"),
    host("qemud link: the relay's connect waits without a bound on a full backlog", QEMUD,
         "connect_unix(relay_path_, kRelayConnectWaitMs)", "connect_unix(relay_path_)",
         untested="only a delay: a relay at its bound frees a place within its answer's time, so the link's "
         "thread waits that long and no longer; telling the two apart would take a timing test"),
    host("link stream: the stream's descriptor is never closed", STREAM,
         "  if (const int port = port_.exchange(-1); port >= 0) {\n    (void)close(port);\n  }\n", "",
         "it is closed when the run ends, as the process does; no run has a second stream to leak"),
    host("link stream: any peer is served", STREAM, "if (peer.pid > 0 && peer.pid == peer_) {", "if (peer.pid > 0) {"),
    host("link stream: the socket is left open to others", "host/simulator/unix_socket.cpp",
         "chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0", "false"),
    host("link stream: sends to the machine have no deadline", "tools/full_transfer.h",
         "    if (left.count() <= 0) {\n      errno = ETIMEDOUT;", "    if (false) {\n      errno = ETIMEDOUT;"),
    host("pipe link: frames the machine sent before the host stopped are dropped", PIPE,
         "const int hold_ms = stopping ? 0 : budget.wait_ms();\n", "if (stopping) {\n      return \"the host stopped\";\n    }\n"
         "    const int hold_ms = budget.wait_ms();\n"),
    host("pipe link: an answer cut by the host's stop ends the drain", PIPE,
         "LinkStream::send_to_machine(port, header, payload) || stopping;",
         "LinkStream::send_to_machine(port, header, payload);"),
    host("processor budget: idle time saves credit without bound", "host/link/cpu_budget.h",
         "    tokens_ = std::min(tokens_, kBurstNs);\n", ""),
    host("processor budget: a whole processor for the link", "host/link/cpu_budget.h",
         "kShare = 0.5;", "kShare = 1.0;"),
    host("log copy: a device in the log's place opened through its descriptor", "host/sandbox/log_copy.cpp",
         "if (fstat(where, &st) == 0 && S_ISREG(st.st_mode)) {", "if (fstat(where, &st) == 0) {"),
    host("log copy: a line without a newline held whole", "host/sandbox/log_copy.cpp",
         "    if (line_.size() >= kMaxLine) {\n      show_line();\n    }\n", ""),
    host("relay: what a client wrote before the relay stopped is dropped", "host/simulator/qemud_relay.cpp",
         "    if (c.phase == Phase::kRelaying) {\n      drain(c);", "    if (false) {\n      drain(c);"),
    host("control channel: a line has no deadline", "host/sandbox/control_lines.h",
         "return !held_.empty() && now >= deadline();", "return false && now >= deadline();"),
    host("control channel: connections are not bounded", "host/sandbox/sweep_control.cpp",
         "} else if (connections_.size() >= kMaxControlConnections) {", "} else if (false) {"),
    host("control channel: the machine's tree is told apart by pid alone", "host/sandbox/sweep_control.cpp",
         "ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;", "true;"),
    host("control channel: the line bound needs a newline first", "host/sandbox/control_lines.h",
         "if (std::min(end, held_.size()) > kMaxControlLine) {", "if (end != std::string::npos && end > kMaxControlLine) {"),
    host("control channel: the line bound one past", "host/sandbox/control_lines.h",
         "if (std::min(end, held_.size()) > kMaxControlLine) {", "if (std::min(end, held_.size()) > kMaxControlLine + 1) {"),
    host("link directory: its path is not walked", "host/sandbox/held_directory.cpp",
         "  if (std::string error = check_walk(path, what, reached); !error.empty()) {",
         "  if (std::string error = check_walk(path, what, reached); false) {"),
    host("link directory: another user's symbolic link on the way is followed", "host/sandbox/held_directory.cpp",
         "      if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != unmapped) {\n        return above(next,",
         "      if (false) {\n        return above(next,"),
    host("link directory: a parent open to all is accepted", "host/sandbox/held_directory.cpp",
         "(st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0", "false"),
    host("link stream: a connection on descriptor 0 is dropped", "host/simulator/unix_socket.cpp",
         "SOCK_CLOEXEC); fd >= 0) {", "SOCK_CLOEXEC); fd > 0) {",
         "the sandbox opens its platform directory, record and devices before it accepts, so a connection "
         "never gets descriptor 0"),
    Mutation("link directory: the walked and the opened told apart by device alone",
             "host/sandbox/held_directory.cpp",
             " || walked.st_dev != st.st_dev || walked.st_ino != st.st_ino) {", " || walked.st_dev != st.st_dev) {",
             [("unit", UNIT_GUEST)] + HOST_TIERS),
    host("link directory: one writable by others is accepted", "host/sandbox/held_directory.cpp",
         "if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {", "if (false) {"),
    host("link directory: one of another user is accepted", "host/sandbox/held_directory.cpp",
         "if (st.st_uid != geteuid()) {", "if (false) {"),
    host("event record: the events cut under the lock are not counted as left out", LOG,
         "    ++left_out_;\n    return;\n  }\n  write_line(line);", "    return;\n  }\n  write_line(line);"),
    host("event record: a field one past the bound goes through uncut", LOG,
         "value.get_ref<const std::string&>().size() > kMaxField", "value.get_ref<const std::string&>().size() > kMaxField + 1"),
    host("event record: a field of exactly the bound is cut", LOG,
         "value.get_ref<const std::string&>().size() > kMaxField", "value.get_ref<const std::string&>().size() >= kMaxField",
         "cutting a field to its own length leaves it whole, and no 'truncated' of 0 is written"),
    host("event record: events past the cut are still formatted", LOG,
         "  if (cut_) {\n    ++left_out_;\n    return;\n  }\n  const std::string line", "  const std::string line",
         "the same events are counted and left out; only the formatting's time differs"),
    host("host: a service answers past the channel's room", "host/simulator/host_services.cpp",
         "channel.outbound.size() < kMaxUnread && ", ""),
    host("host: a service answers up to 128 KiB unread", "host/simulator/host_services.cpp",
         "channel.outbound.size() < kMaxUnread && ", "channel.outbound.size() < 2 * kMaxUnread && "),
    host("host: the unserved bound leaves out the longest frame's last bytes", "host/simulator/emulator_host.h",
         "kMaxUnserved = std::size_t{64} * 1024 + 4;", "kMaxUnserved = std::size_t{64} * 1024;"),
    host("host: unserved requests are not bounded", HOST,
         "if (channel.inbound.size() >= kMaxUnserved) {", "if (false) {",
         "with the services as they are, requests wait unserved only while the unread answers are at "
         "their bound, which refuses the write first; the bound holds for a service that would not"),
    host("host: a read does not let waiting requests be served", HOST,
         "    // The room this read made lets requests that waited for it be served.\n    serve(read.id, *channel);\n",
         ""),
    host("relay: one connection past its bound", "host/simulator/qemud_relay.cpp",
         "  while (open_ < kMaxClients) {", "  while (open_ <= kMaxClients) {"),
    host("relay: a connection's end taken only in the next round", "host/simulator/qemud_relay.cpp",
         "    ++open_;\n    on_readable(*slot);", "    ++open_;",
         untested="only how soon: the link's open waits up to a second for room in the relay's backlog, so a relay that "
         "takes each end a round later refuses nothing either; telling the two apart would take a timing test"),
    host("relay: no bound on one client's reads a round", "host/simulator/qemud_relay.cpp",
         "  for (int i = 0; i < kReadsARound && take_some(client); ++i) {", "  for (int i = 0; take_some(client); ++i) {"),
    host("host: a case's pipe opens counted on from the case before", HOST,
         "  config_ = std::move(config);\n  pipe_opens_ = 0;\n", "  config_ = std::move(config);\n"),
    host("host: a case's random opens counted on from the case before", HOST,
         "  pipe_opens_ = 0;\n  random_opens_ = 0;\n", "  pipe_opens_ = 0;\n"),
    host("relay: no back-off after a failed accept", "host/simulator/qemud_relay.cpp",
         "        accept_again_ = Clock::now() + kAcceptBackOff;\n", ""),
    host("relay: the drain at its stop without a bound", "host/simulator/qemud_relay.cpp",
         "  std::size_t left = std::min(client.budget, kMaxDrain);", "  std::size_t left = client.budget;"),
    host("qemud link: an open refused at once when the relay's backlog is full", "host/link/qemud_link.h",
         "static constexpr int kRelayConnectWaitMs = 1000;", "static constexpr int kRelayConnectWaitMs = 1;",
         untested="only how long: a relay that takes each connection's end as it accepts it keeps in step with the link, so "
         "a wait of 1 ms refuses nothing in the tests either; the second is for a relay held back by a loaded "
         "machine, which no test can make happen at will"),
    guest("seedwell: a channel that ended during the drain counts as out of frame", "seedwell/reply_stream.cpp",
          "      return got == 0;", "      return false;"),
    guest("seedwell: an interrupted drain or tail read is not repeated", "seedwell/reply_stream.cpp",
          "return retry_on_eintr([=] { return sys_read(fd, buf, count); });", "return sys_read(fd, buf, count);"),
    guest("seedwell: an interrupted drain or tail wait is not repeated", "seedwell/reply_stream.cpp",
          "return retry_on_eintr([=] { return sys_poll_readable(fd, timeout_ms); });",
          "return sys_poll_readable(fd, timeout_ms);"),
    guest("health tests: the repetition count starts against byte 0", "seedwell/health_tests.cpp",
          "uint8_t previous = static_cast<uint8_t>(~bytes.front());", "uint8_t previous = 0;",
          equivalent="the run count starts at 0, so the first byte's run is 1 whatever it is compared with"),
    guest("deliverables' CMake: immediate binding dropped", "cmake/targets.cmake",
          "-Wl,-z,relro -Wl,-z,now", "-Wl,-z,relro", tiers=[("hardening", "^hardening$")]),
    guest("power CMake: undefined symbols allowed when the module links", "power/CMakeLists.txt",
          "target_link_options(power_tarrow PRIVATE -Wl,-z,defs)", "",
          tiers=[("install", "^(install_layout|hardening)$"), ("unit", UNIT_GUEST)],
          equivalent="the module has no undefined symbol to allow: the flag changes no byte of it; "
                     "it stops a future mistake at link time"),
    guest("seedwell: the property buffer one byte short of the platform's limit", "seedwell/main.cpp",
          "std::array<char, PROPERTY_VALUE_MAX> boot_completed{};",
          "std::array<char, PROPERTY_VALUE_MAX - 1> boot_completed{};",
          tiers=[("unit", UNIT_GUEST), ("sandbox", SANDBOX), ("sanitize", "^sandbox$")]),
    link("guest link: a request withdrawn on an interrupt keeps its place at the host", DEVICE,
         "  device.waiting.erase(found);\n  if (counts_at_host(waiting.kind, waiting.size)) {\n"
         "    give_back(device.shares, waiting.caller.user, &Share::at_host);\n  }\n  if (waiting.kind == pipe_link::kOpen) {",
         "  device.waiting.erase(found);\n  if (waiting.kind == pipe_link::kOpen) {"),
    link("guest link: no share per user", LIMITS, "  if (mine + amount > limit.share || total", "  if (total"),
    link("guest link: root exempt from its own share", LIMITS,
         "  if (mine + amount > limit.share || total + amount > limit.bound) {",
         "  if (user != 0 && (mine + amount > limit.share || total + amount > limit.bound)) {"),
    link("guest link: root past the link's bound", LIMITS,
         "  if (mine + amount > limit.share || total + amount > limit.bound) {",
         "  if (mine + amount > limit.share || (user != 0 && total + amount > limit.bound)) {"),
    link("guest link: no reserve for root", LIMITS, "limit.bound - limit.reserve - (", "limit.bound - ("),
    link("guest link: no room kept for a user with only a few", LIMITS, "(mine < limit.few ? 0 : limit.kept)", "limit.kept"),
    link("guest link: the room kept for a few open to one more", LIMITS, "(mine < limit.few ? 0 : limit.kept)",
         "(mine <= limit.few ? 0 : limit.kept)"),
    link("guest link: shares counted by process", CALLERS, "return ctx->pid != 0 ? ctx->uid : opener.user;",
         "return ctx->pid != 0 ? static_cast<uid_t>(ctx->pid) : opener.user;"),
    link("guest link: a request without a caller charged to root", CALLERS,
         "return ctx->pid != 0 ? ctx->uid : opener.user;", "return ctx->pid != 0 ? ctx->uid : 0;"),
    link("guest link: a thread taken for its process", CALLERS, '"\\nTgid:"', '"\\nPid:"'),
    link("guest link: a release's channel given back to the release's caller", DEVICE,
         "  give_back(device.shares, named->opener.user, &Share::channels);\n  if (pipe_client::ended",
         "  give_back(device.shares, fuse_req_ctx(req)->uid, &Share::channels);\n  if (pipe_client::ended"),
    link("guest link: an interrupted open keeps its channel", DEVICE,
         "  if (waiting.kind == pipe_link::kOpen) {\n    give_back(device.shares, waiting.caller.user, &Share::channels);\n  }\n  if (const auto notify",
         "  if (const auto notify"),
    link("guest link: a failed open keeps its channel", DEVICE,
         "    if (waiting.kind == pipe_link::kOpen) {\n      give_back(device.shares, waiting.caller.user, &Share::channels);\n    }\n"
         "    (void)check_reply(fuse_reply_err(waiting.req, -header.value));",
         "    (void)check_reply(fuse_reply_err(waiting.req, -header.value));"),
    link("guest link: an opener gone before its answer leaks the host's channel", DEVICE,
         "        send_request(device, nullptr, waiting.caller, pipe_link::kRelease, header.channel, 0);\n", ""),
    link("guest link: a later poll does not free the earlier handle", DEVICE,
         "    forget_notify(device, channel);  // a later poll replaces it\n", ""),
    link("guest link: no write share", SHARES, "return guest_link::may_take(kQueued, user, pipe_client::unsent(link, user)",
         "return true || guest_link::may_take(kQueued, user, pipe_client::unsent(link, user)"),
    link("guest link: a user's process served on until it has none queued, not in turn", CLIENT,
         "  queues.turns.pop_front();\n  if (!frames.empty()) {\n    queues.turns.push_back(pid);\n"
         "  } else {\n    queues.processes.erase(pid);\n  }",
         "  if (frames.empty()) {\n    queues.turns.pop_front();\n    queues.processes.erase(pid);\n  }"),
    link("guest link: no window: frames go to the port however many are in flight", CLIENT,
         "    if (in_flight(client) + size > kWindow) {", "    if (false) {"),
    link("guest link: the window one frame wider", CLIENT,
         "    if (in_flight(client) + size > kWindow) {", "    if (in_flight(client) > kWindow) {"),
    link("guest link: a non-blocking read waits at the host", DEVICE,
         "nonblocking ? pipe_link::kReadNow : pipe_link::kRead", "pipe_link::kRead"),
    link("guest link: qemud clients accepted after the qemud link ended", RELAY,
         "  if (relay.port.ended || !may_take(", "  if (!may_take("),
    link("guest link: the room kept goes to users who hold many", LIMITS, "(mine < limit.few ? 0 : limit.kept)",
         "(mine < limit.few ? limit.kept : 0)"),
    link("guest link: root's holdings counted in the other users' part", LIMITS, "total - roots + amount <= room",
         "total - 0 * roots + amount <= room"),
    link("guest link: root one short of the link's bound", LIMITS, "total + amount > limit.bound", "total + amount >= limit.bound"),
    link("guest link: a request's user taken for the channel opener's", CALLERS,
         "return ctx->pid != 0 ? ctx->uid : opener.user;", "return ctx->pid != 0 ? opener.user : opener.user;"),
    link("guest link: a queued request's thread taken for its process", DEVICE,
         "if (ctx->pid != 0 && pipe_client::goes_at_once(device.link, sizeof(FrameHeader) + bytes)) {",
         "if (ctx->pid != 0 || pipe_client::goes_at_once(device.link, bytes)) {"),
    link("guest link: a thread's process believed once it has gone", CALLERS,
         "if (seen.thread == thread && thread_of(seen.process, thread)) {", "if (seen.thread == thread) {"),
    link("guest link: a release interrupted and taken back", DEVICE,
         "if (req != nullptr && kind != pipe_link::kRelease && !callerless(req)) {", "if (req != nullptr) {"),
    link("guest link: a notifying poll the host holds is not charged", DEVICE,
         "  if (notifying && header.value == 0) {\n    device.host_polls[waiting.channel] = HostPoll{header.request, waiting.caller.user};\n"
         "  } else if (notifying) {", "  if (notifying) {"),
    link("guest link: a readable notice keeps the host's poll charged", DEVICE,
         "held->second.request == request) {\n    host_poll_gone(device, channel);", "held->second.request == request) {\n"),
    link("guest link: a release keeps the host's poll charged", DEVICE,
         "  if (waiting.kind == pipe_link::kRelease) {\n    host_poll_gone(device, waiting.channel);\n",
         "  if (waiting.kind == pipe_link::kRelease) {\n"),
    link("guest link: a blocking write given the host's EAGAIN", DEVICE,
         "if (header.value == -EAGAIN && !bytes.empty()) {", "if (false && !bytes.empty()) {"),
    link("guest link: a write the host had no room for never sent again", DEVICE,
         "  if (pipe_link::is_read(waiting.kind) && !payload.empty()) {", "  if (false && !payload.empty()) {"),
    link("guest link: a blocking write's bytes not kept for the host's answer", CLIENT, "  if (frame.keep) {", "  if (false) {"),
    link("guest link: a write waiting for room keeps its place once interrupted", DEVICE,
         "      give_back(device.shares, found->caller.user, &Share::waiting);\n      writes.erase(found);",
         "      writes.erase(found);"),
    link("guest link: a blocking request past its share refused", DEVICE,
         "const bool room_to_wait = !nonblocking && may_take", "const bool room_to_wait = false && may_take"),
    link("guest link: a blocking request past its share answered EAGAIN", DEVICE,
         "nonblocking ? EAGAIN : ENOBUFS", "EAGAIN"),
    link("guest link: a non-blocking request held", DEVICE,
         "const bool room_to_wait = !nonblocking && may_take", "const bool room_to_wait = may_take"),
    link("guest link: a request goes ahead of its user's held ones", DEVICE,
         "if (!has_parked(device, user, waits_for_host(kind)) && fits(", "if (fits("),
    link("guest link: no share of held requests", DEVICE, "may_take(device.shares, user, &Share::waiting, kWaiting)", "true"),
    link("guest link: a held request interrupted keeps its place", DEVICE,
         "    parked.erase(found);\n    give_back(device.shares, user, &Share::waiting);", "    parked.erase(found);"),
    link("guest link: a notifying poll past its share held at the host", DEVICE,
         "const bool held_there = handle != nullptr && host_room(device, user_of(req, named->opener));",
         "const bool held_there = handle != nullptr;"),
    link("guest link: a poller never told that it may wait at the host", DEVICE,
         "(it->second.wants_host && host_room(device, poller))", "(it->second.wants_host && false)"),
    link("guest link: a plain poll counted at the host", DEVICE,
         "(kind == pipe_link::kPoll && value == pipe_link::kPollNotify)", "(kind == pipe_link::kPoll && value != 7)"),
    link("guest link: POLLOUT whatever the room", DEVICE,
         "const bool room = write_room(device, waiting.caller.user, kPollOutBytes);", "const bool room = true;"),
    link("guest link: a poller never told its room freed", DEVICE,
         "(it->second.wants_room && write_room(device, poller, kPollOutBytes))", "(it->second.wants_room && false)"),
    link("guest link: an interrupt of a non-blocking read sent to the host", DEVICE,
         "} else if (waiting.kind == pipe_link::kRead) {", "} else if (pipe_link::is_read(waiting.kind)) {"),
    link("guest link: a user forgotten while its requests wait", SHARES,
         "share.channels == 0 && share.at_host == 0 && share.waiting == 0", "share.channels == 0"),
    link("guest link: a withdrawn frame leaves its process's turn", CLIENT, "    std::erase(user->second.turns, caller.process);\n", ""),
    link("guest link: a user newly queued goes ahead of those waiting", CLIENT,
         "client.turns.push_back(caller.user);", "client.turns.push_front(caller.user);"),
    link("guest link: root's frames without a turn of their own", CLIENT,
         "if (root_has && (client.roots_turn || client.turns.empty())) {", "if (root_has && client.turns.empty()) {"),
    link("guest link: a frame a visit, not bytes", CLIENT, "        queues.deficit -= size;\n", "        queues.deficit = 0 * size;\n"),
    link("guest link: after the warm-up, an open the kernel names no process for answered here", CLIENT,
         "if (client.local_process != 0 && pid == client.local_process) {", "if (pid == client.local_process) {"),
    link("guest link: root's qemud connections counted as another user's", RELAY,
         "roots += client.owner == 0 ? 1 : 0;", "roots += 0 * client.owner;"),
    link("guest link: the link's end does not wake a waiting poll", DEVICE,
         "    (void)check_reply(fuse_lowlevel_notify_poll(notify.handle));\n", ""),
    link("guest link: an interrupt of a read answered meanwhile left queued", DEVICE,
         "    pipe_client::withdraw_interrupt(device.link, waiting.caller, header.request);\n", ""),
    link("guest link: reads not cut to one pipe-link read", DEVICE,
         "std::min<size_t>(size, pipe_link::kMaxRead)", "size"),
    link("guest link: a process that comes to have frames queued goes ahead of those waiting", CLIENT,
         "    queues.turns.push_back(caller.process);", "    queues.turns.push_front(caller.process);"),
    link("guest link: an answer takes only its own frame off the window", CLIENT,
         "      client.taken = std::max(client.taken, end->second);",
         "      client.taken += sizeof(FrameHeader);"),
    link("guest link: a withdrawn write's bytes stay in its user's count", CLIENT,
         "  user->second.unsent -= found->payload.size();\n", ""),
    link("guest link: the out-queue drops what went only once all has gone", "vm/guest/link/out_queue.h",
         "queue.sent == queue.bytes.size() || queue.sent > queue.bytes.size() / 2", "queue.sent == queue.bytes.size()"),
    link("guest link: a withdrawn write's bytes stay in the link's queued total", CLIENT,
         "  client.unsent_total -= found->payload.size();\n  queue.erase(found);\n", "  queue.erase(found);\n"),
    link("guest link: a poll answered POLLOUT after the link's end", DEVICE,
         "fuse_reply_poll(req, POLLERR | POLLHUP)", "fuse_reply_poll(req, POLLOUT | POLLERR | POLLHUP)"),
    link("guest link: a non-blocking read at the link's end answered as a poll", DEVICE,
         "    case pipe_link::kPoll:\n      (void)check_reply(fuse_reply_poll(req, POLLERR | POLLHUP));",
         "    case pipe_link::kPoll:\n    case pipe_link::kReadNow:\n      (void)check_reply(fuse_reply_poll(req, POLLERR | POLLHUP));"),
    link("guest link: a release's answer of any value taken", CHECKS,
         'return value == 0 ? "" : "a release answered " + std::to_string(value);', 'return "";'),
    link("guest link: channel 0 taken for a caller the kernel could not name", DEVICE,
         " && device.link.local_process != 0;", ";"),
    link("guest link: any error value taken", CHECKS, "  if (value < 0 && !error) {", "  if (false) {",
         equivalent="each kind's own check refuses a negative value outside the errors' range as well; "
                    "this one names it"),
    link("guest link: a read's count not checked against its bytes", CHECKS,
         "error ? payload != 0 : static_cast<std::size_t>(value) != payload", "false"),
    link("guest link: a read given more than it asked", CHECKS, "  if (payload > waiting.size) {", "  if (false) {"),
    link("guest link: a payload on other answers taken", CHECKS, "  } else if (payload != 0) {", "  } else if (false) {"),
    link("guest link: an answer's channel not checked", CHECKS,
         "waiting.kind != pipe_link::kOpen && answer.channel != waiting.channel", "false"),
    link("guest link: an open's channel in use taken", CHECKS, " || channel_in_use", ""),
    link("guest link: an open's channel 0 taken from anyone", DEVICE,
         "const bool from_warm_up = waiting.caller.process == device.link.local_process && device.link.local_process != 0;",
         "const bool from_warm_up = true;"),
    link("guest link: a write's count past its bytes taken", CHECKS,
         "static_cast<std::uint32_t>(value) <= waiting.size", "true"),
    link("guest link: the qemud client's unread bound removed", RELAY,
         "  if (!flush_client(c) || unsent(c.out) > kClientQueue) {", "  if (!flush_client(c)) {"),
    link("guest link: a host's orderly close drops the bytes queued for its client", RELAY,
         "    if (reset || unsent(client->second.out) == 0) {", "    if (true) {"),
    link("guest link: the qemud client's unread bound one short", RELAY,
         "|| unsent(c.out) > kClientQueue) {", "|| unsent(c.out) >= kClientQueue) {"),
    link("guest link: a poll's value not checked", CHECKS,
         "value == 0 || value == pipe_link::kPollReadable ?", "true ?"),
    driver("sweep driver: a checker that fails without naming a case passes",
           '        if status != 0 and not failed:\n            failed = ["(the checker failed without naming a case)"]\n',
           ""),
    driver("sweep driver: a case the sandbox refused runs anyway",
           '            if answer != "ok":', "            if False:"),
    driver("sweep driver: a failed case's outcome is not kept for the report",
           '            shutil.copy(source, os.path.join(failures, "cases", short + ".json"))\n', ""),
    driver("sweep driver: a whole line's bound one past",
           "        if len(line) > MAX_LINE:\n", "        if len(line) > MAX_LINE + 1:\n"),
    driver("sweep driver: a held line's bound one past",
           "            if len(self.held) > MAX_LINE:", "            if len(self.held) > MAX_LINE + 1:"),
    Mutation("sweep checker: an outcome the runner could not run is checked as if it ran",
             "tests/fault_sweep/fault_sweep_cases.cpp",
             '  SCOPED_TRACE(c.rule());\n  ASSERT_EQ(outcome.error, "") << "the case did not run as the sweep runs it";',
             "  SCOPED_TRACE(c.rule());", [("sweep", "^fault-sweep$")]),
    host("send deadline: restarted by each part the peer takes", "tools/full_transfer.h",
         "      done += static_cast<std::size_t>(n);\n      continue;",
         "      done += static_cast<std::size_t>(n);\n      deadline = waits.now() + std::chrono::seconds(5);\n      continue;"),
    host("send deadline: a frame's payload gets a deadline of its own after its header", "host/link/link_transport.h",
         "tools::send_whole_by(port, payload.data(), payload.size(), deadline, waits) == payload.size();",
         "tools::send_whole_by(port, payload.data(), payload.size(), waits.now() + std::chrono::seconds(seconds), "
         "waits) == payload.size();"),
    host("send deadline: the machine's at 60 s", "host/link/link_stream.h",
         "static constexpr int kSendDeadlineS = 5;", "static constexpr int kSendDeadlineS = 60;"),
    host("send deadline: the relay's at 0 s", "host/link/qemud_link_session.h",
         "static constexpr int kRelaySendDeadlineS = 1;", "static constexpr int kRelaySendDeadlineS = 0;"),
    host("send deadline: the relay's none", "host/link/qemud_link_session.cpp",
         "const auto deadline = waits_.now() + std::chrono::seconds(kRelaySendDeadlineS);",
         "const auto deadline = std::chrono::steady_clock::time_point::max();"),
    host("pipe link: waiting polls left out of a notifying poll's bound", SESSION,
         "        if (reads_.size() + polls_.size() >= pipe_link::kMaxWaiting) {",
         "        if (reads_.size() >= pipe_link::kMaxWaiting) {"),
    host("pipe link: a read at the bound that a fault holds back is left waiting", HOST,
         "  if (!may_wait) {\n    (void)interrupt_read(read);", "  if (false) {\n    (void)interrupt_read(read);",
         "no fault of the host holds back a read whose bytes are there: admit_read looks at the channel and "
         "reads it on the session's one thread, and every fault answers a read at once; the branch keeps the "
         "bound strict should a fault ever hold one"),
    host("control channel: the line after a whole one keeps the first one's start", "host/sandbox/control_lines.h",
         "      // What follows the line starts the next one now.\n      began_ = now;\n",
         "      // What follows the line starts the next one now.\n"),
]


def run(command, quiet=True):
    return subprocess.run(command, cwd=tree_copy.COPY, stdout=subprocess.DEVNULL if quiet else None,
                          stderr=subprocess.DEVNULL if quiet else None).returncode


def configure(build, preset):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        if run(["cmake", "--preset", preset, "-B", build]) != 0:
            sys.exit(f"cannot configure {build}")


def build_ok(build):
    return run(["cmake", "--build", build]) == 0


def tier_fails(build, labels, jobs):
    return run(["ctest", "--test-dir", build, "-L", labels, "-j", str(jobs), "--stop-on-failure",
                "--timeout", "300"]) != 0


def tier_size(build, labels):
    listed = subprocess.run(["ctest", "--test-dir", build, "-N", "-L", labels], capture_output=True, text=True)
    found = [line for line in listed.stdout.splitlines() if line.startswith("Total Tests: ")]
    return int(found[-1].split(": ")[1]) if found and listed.returncode == 0 else 0


def stale(mutations):
    """The mutations whose text is not in the tree exactly once (each names
    code that has changed since it was written, and would test nothing), that
    change nothing, or that repeat one before them."""
    found = []
    seen = set()
    for m in mutations:
        if (m.path, m.old, m.new) in seen:
            found.append(f"{m.name}: the same mistake as an entry before it, listed twice")
            continue
        seen.add((m.path, m.old, m.new))
        if m.old == m.new:
            found.append(f"{m.name}: its change changes nothing")
            continue
        try:
            with open(os.path.join(tree_copy.ROOT, m.path)) as f:
                count = f.read().count(m.old)
        except OSError:
            count = 0
        if count != 1:
            found.append(f"{m.name}: {m.path} holds its text {count} times")
    return found


def main():
    parser = argparse.ArgumentParser(prog="tests/mutation/mutate.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default="", help="run the mutations whose name contains this")
    parser.add_argument("--jobs", type=int, default=tree_copy.test_jobs())
    parser.add_argument("--check", action="store_true",
                        help="only check that every mutation's text is in the tree once, and exit")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error(f"--jobs {args.jobs}: at least 1")
    chosen = [m for m in MUTATIONS if args.only in m.name]
    if not chosen:
        parser.error(f"no mutation's name contains {args.only!r}")
    problems = stale(chosen)
    for problem in problems:
        print(f"no longer applies: {problem}", file=sys.stderr)
    if args.check:
        print(f"{len(chosen) - len(problems)} of {len(chosen)} mutations apply to the tree")
        return 1 if problems else 0
    root = tree_copy.sync()
    default = os.path.join(root, "build", "mutation")
    sanitize = os.path.join(root, "build", "mutation-sanitize")
    configure(default, "default")
    if not build_ok(default):
        sys.exit("the unmutated tree does not build")
    # A tier that selects no test would take every mutation for caught.
    for tier, labels in {t for m in chosen for t in m.tiers if t[0] != "sanitize"}:
        if tier_size(default, labels) == 0:
            sys.exit(f"the tier {tier} (ctest -L '{labels}') selects no test")
    rows = []
    try:
        for m in chosen:
            with tree_copy.Mistake(m.path, m.old, m.new) as mistake:
                if not mistake.applies:
                    rows.append((m.name, "not applied: the text is not in the tree once", ""))
                    continue
                start = time.monotonic()
                verdict = "survived"
                if not build_ok(default):
                    verdict = "caught by the build"
                else:
                    for tier, regex in m.tiers:
                        build = default
                        if tier == "sanitize":
                            configure(sanitize, "sanitize")
                            if not build_ok(sanitize):
                                verdict = "caught by the sanitizer build"
                                break
                            build = sanitize
                        if tier_fails(build, regex, args.jobs):
                            verdict = f"caught by {tier}"
                            break
            if verdict == "survived" and m.equivalent:
                verdict = "equivalent"
            elif verdict == "survived" and m.untested:
                verdict = "untested"
            rows.append((m.name, verdict, m.equivalent or m.untested))
            print(f"{verdict:28} {time.monotonic() - start:5.0f} s  {m.name}", flush=True)
    finally:
        build_ok(default)
    print()
    print("| mistake | outcome | why no input can tell it (equivalent), or why no test does (untested) |")
    print("|---|---|---|")
    for name, verdict, why in rows:
        print(f"| {name} | {verdict} | {why} |")
    caught = sum(1 for _, v, _ in rows if v.startswith("caught"))
    survived = [n for n, v, _ in rows if v == "survived" or v.startswith("not applied")]
    print(f"\n{caught} caught, {sum(1 for _, v, _ in rows if v == 'equivalent')} equivalent, "
          f"{sum(1 for _, v, _ in rows if v == 'untested')} untested, {len(survived)} survived or not applied")
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
