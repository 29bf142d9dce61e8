// The stand-in platform's hardware-module loader: finds a module by its id
// in the module directory ("power" -> "power.tarrow.so"), opens it, and
// checks the descriptor it exports under HMI.
#pragma once

#include <cstddef>

// Loads module `id`. Returns its descriptor, or null with a message naming
// what failed in `error`.
const void* module_load(const char* id, char* error, std::size_t error_size);
