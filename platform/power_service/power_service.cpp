// power-service: the stand-in platform's power service. Loads the "power"
// hardware module, initialises it once, then reports each change of the
// interactive state it is told of, one call at a time.
//
//   power-service [STATE...]    STATE: wake, standby, or an integer flag
//   power-service               states read line by line from standard input

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/power_service/module_loader.h"
#include "platform/standard_descriptors.h"
#include "power/power_module.h"

namespace {

// The flag for a state word; false when the word is none.
bool parse_state(const char* word, int& flag) {
  if (std::strcmp(word, "wake") == 0 || std::strcmp(word, "interactive") == 0) {
    flag = 1;
    return true;
  }
  if (std::strcmp(word, "standby") == 0 || std::strcmp(word, "non-interactive") == 0) {
    flag = 0;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(word, &end, 10);
  if (*word == '\0' || *end != '\0' || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return false;
  }
  flag = static_cast<int>(value);
  return true;
}

// Longest state line, its newline aside.
constexpr std::size_t kMaxLine = 127;

// Reads one line of standard input into `line` (kMaxLine + 1 bytes). Returns
// false at the end of input; `whole` is false for a line that is too long or
// holds a zero byte, which is read to its end and not acted on.
bool read_line(char* line, bool& whole) {
  std::size_t length = 0;
  whole = true;
  int c = 0;
  while ((c = std::getchar()) != EOF && c != '\n') {
    if (c == '\0' || length == kMaxLine) {
      whole = false;
    } else {
      line[length++] = static_cast<char>(c);
    }
  }
  if (length > 0 && line[length - 1] == '\r') {
    --length;
  }
  line[length] = '\0';
  return c != EOF || length > 0 || !whole;
}

bool report(power_module* module, const char* word) {
  int flag = 0;
  if (!parse_state(word, flag)) {
    (void)std::fprintf(stderr, "power-service: unknown state '%s' (wake, standby or a number)\n", word);
    return false;
  }
  (void)std::printf("set_interactive(%d)\n", flag);
  (void)std::fflush(stdout);
  module->set_interactive(module, flag);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    (void)std::printf(
        "usage: power-service [STATE...]\n"
        "Loads the power module from the module directory ($ORVANE_MODULE_DIR, default\n"
        "/system/lib/hw), calls its init, then set_interactive once per STATE (wake,\n"
        "standby, or an integer flag); without STATEs, reads one per line from standard input.\n");
    return 0;
  }
  // States on the command line are all checked before the module is
  // touched: a command line with a bad one is refused whole.
  bool states_known = true;
  for (int i = 1; i < argc; ++i) {
    int flag = 0;
    if (!parse_state(argv[i], flag)) {
      (void)std::fprintf(stderr, "power-service: unknown state '%s' (wake, standby or a number)\n", argv[i]);
      states_known = false;
    }
  }
  if (!states_known) {
    return 2;
  }
  // A service that writes to sockets ignores SIGPIPE, so that a peer which
  // hangs up shows as a failed write (which the module logs) instead of
  // ending the service.
  (void)std::signal(SIGPIPE, SIG_IGN);
  char error[768];
  auto* module =
      static_cast<power_module*>(const_cast<void*>(module_load("power", sizeof(power_module), error, sizeof(error))));
  if (module == nullptr) {
    (void)std::fprintf(stderr, "power-service: %s\n", error);
    return 1;
  }
  (void)std::printf("module: id=%s name=\"%s\" author=%s version=%u\n", module->id, module->name, module->author,
                    module->module_version);
  (void)std::fflush(stdout);
  if (module->init == nullptr || module->set_interactive == nullptr) {
    (void)std::fprintf(stderr, "power-service: the power module lacks init or set_interactive\n");
    return 1;
  }
  module->init(module);
  (void)std::printf("init done\n");
  (void)std::fflush(stdout);

  bool ok = true;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      ok = report(module, argv[i]) && ok;
    }
  } else {
    char line[kMaxLine + 1];
    bool whole = true;
    while (read_line(line, whole)) {
      if (!whole) {
        (void)std::fprintf(stderr, "power-service: line longer than %u bytes or holding a zero byte, not acted on\n",
                           static_cast<unsigned>(kMaxLine));
        ok = false;
      } else if (line[0] != '\0') {
        ok = report(module, line) && ok;
      }
    }
  }
  return ok ? 0 : 2;
}
