// Which property names the stand-in store accepts: names become file names
// in one directory, so they must not be able to leave it.
#pragma once

#include <cstring>

inline bool property_name_valid(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') {
    return false;
  }
  for (const char* c = name; *c != '\0'; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
                    *c == '_' || *c == '-' || *c == '@' || *c == ':';
    if (!ok) {
      return false;
    }
  }
  return std::strlen(name) < 200;
}
