// Where the stand-in platform keeps its files. Each place has a default and
// can be moved with an environment variable, so tests and the demo can run
// the platform in a scratch directory. Only the stand-ins read these: the
// deliverables themselves read no environment.
#pragma once

#include <cstdlib>

// File that receives the platform log; standard error when unset or empty.
inline constexpr const char* kLogFileVar = "ORVANE_LOG_FILE";

// Directory of the property store, one file per property.
inline constexpr const char* kPropertyDirVar = "ORVANE_PROPERTY_DIR";
inline constexpr const char* kPropertyDirDefault = "/run/orvane/property";

// Directory of the sockets in the reserved local namespace.
inline constexpr const char* kSocketDirVar = "ORVANE_SOCKET_DIR";
inline constexpr const char* kSocketDirDefault = "/dev/socket";

// Directory the module loader searches for hardware modules.
inline constexpr const char* kModuleDirVar = "ORVANE_MODULE_DIR";
inline constexpr const char* kModuleDirDefault = "/system/lib/hw";

inline const char* stand_in_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}
