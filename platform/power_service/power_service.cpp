// power-service: the stand-in platform's power service. Loads the "power"
// hardware module, initialises it once, then reports each change of the
// interactive state it is told of, one call at a time.
//
//   power-service [STATE...]    STATE: wake, standby, or an integer flag
//   power-service               states read line by line from standard input

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/power_service/module_loader.h"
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
  const long value = std::strtol(word, &end, 10);
  if (*word == '\0' || *end != '\0' || value < -2147483647L - 1 || value > 2147483647L) {
    return false;
  }
  flag = static_cast<int>(value);
  return true;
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
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    (void)std::printf(
        "usage: power-service [STATE...]\n"
        "Loads the power module from the module directory ($ORVANE_MODULE_DIR, default\n"
        "/system/lib/hw), calls its init, then set_interactive once per STATE (wake,\n"
        "standby, or an integer flag); without STATEs, reads one per line from standard input.\n");
    return 0;
  }
  // A service that writes to sockets ignores SIGPIPE, so that a peer which
  // hangs up shows as a failed write (which the module logs) instead of
  // ending the service.
  (void)std::signal(SIGPIPE, SIG_IGN);
  char error[768];
  auto* module = static_cast<power_module*>(const_cast<void*>(module_load("power", error, sizeof(error))));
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
    char line[128];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
      line[std::strcspn(line, "\r\n")] = '\0';
      if (line[0] != '\0') {
        ok = report(module, line) && ok;
      }
    }
  }
  return ok ? 0 : 2;
}
