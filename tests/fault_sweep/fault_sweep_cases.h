// The fault sweep, defined once: every transfer of the misc exchange, of
// the power module's connect and of a command frame, with each fault the
// host can put on it, and every way the qemud relay can answer the module's
// handshake. Each case names the host's faults (as the sandbox's options)
// and the program it runs, and checks what came of a run, wherever the run
// was made: in the sandbox (tests/fault_sweep/fault_sweep_test.cpp) or in the
// 32-bit machine (tests/fault_sweep/machine_fault_sweep_test.cpp). What each case
// must do is derived from the protocol, not recorded from a run.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sweep {

using Event = nlohmann::json;

enum class Program { Seedwell, Power };
enum class Fault { End, Split, Eintr, Error, Zero };

// One transfer of a guest program on its pipe channel: the guest's `call`-th
// read or write there. `bytes` is what the guest writes; reads give a size.
struct Transfer {
  Program program;
  const char* name;
  char op;
  unsigned call;
  std::string bytes;
  std::size_t size;
};

// A fault on one transfer.
struct Case {
  const Transfer* transfer;
  Fault fault;
  unsigned value;  // the offset for End and Split, the burst for Eintr and Zero
  std::string name;

  // The host's fault rule, as --fault takes it.
  std::string rule() const;
  // The transfer goes through whole in the end.
  bool harmless() const;
  // The transfer fails and the channel stays open.
  bool fails_open() const;
  Program program() const { return transfer->program; }
  std::vector<std::string> options() const { return {"--fault=" + rule()}; }
};

// The qemud handshake, from the relay's side: a hang-up after a prefix of
// the service name, or an answer; the pipe device refuses the service, so
// the module takes the socket.
struct HandshakeCase {
  std::string name;
  std::vector<std::string> answer;  // the relay's options
  bool accepted;

  Program program() const { return Program::Power; }
  std::vector<std::string> options() const;
};

void PrintTo(const Case& c, std::ostream* out);
void PrintTo(const HandshakeCase& c, std::ostream* out);

std::vector<Case> transfer_cases();
std::vector<HandshakeCase> handshake_cases();

// The test names both sweeps give their cases ("Transfers/FaultSweep.Holds/NAME"
// and "Qemud/HandshakeSweep.Holds/NAME"), with each case's program and host
// options, one case a line, tab-separated: what the machine's runner steps
// through.
void list_cases(std::ostream& out);

// The kernel's record of one RNDADDENTROPY: what the caller handed it.
struct Credit {
  int entropy_count = -1;
  int buf_size = -1;
};

// What came of one case's run, from the sandbox or from the machine.
struct Outcome {
  // The program's exit status when it ended by itself; none when it was
  // still running when the run ended it.
  std::optional<int> exit_status;
  // The platform log's records as "P tag: message".
  std::vector<std::string> log;
  // Every RNDADDENTROPY the program made, in order.
  std::vector<Credit> credits;
  // The host's events of the run, its channels numbered from 1 in the order
  // the run opened them.
  std::vector<Event> records;
  // A running seedwell's open descriptors, settled, after 3 and after 10 passes.
  std::vector<int> descriptors;
  // What kept the runner from running the case as the sweep runs it (a
  // process it could not start, a count it could not take); empty when
  // nothing did. A case with one fails with it, whatever else it holds.
  std::string error;

  // The events of `kind` whose fields include all of `fields`.
  std::vector<Event> events(const std::string& kind, const Event& fields = Event::object()) const;
  // The hex of every byte the host took from the guest on `channel`.
  std::string heard(unsigned channel) const;
  // The text of every hw-control command frame the host parsed.
  std::vector<std::string> commands() const;
};

// An outcome as a JSON object, as both sweeps keep it (NAME.json):
// exit_status (a number, or null), log (records), credits ([count, size]
// pairs), records (events), descriptors, and error when there is one.
Event to_json(const Outcome& outcome);
// The outcome a JSON object holds; false, with why, when it holds none.
bool from_json(const Event& json, Outcome& outcome, std::string& why);

// The checks, with gtest's assertions; a case fails with what differed.
void check(const Case& c, const Outcome& outcome);
void check(const HandshakeCase& c, const Outcome& outcome);

}  // namespace sweep
