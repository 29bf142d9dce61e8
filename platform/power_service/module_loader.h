// The stand-in platform's hardware-module loader: finds a module by its id
// in the module directory ("power" -> "power.tarrow.so"), opens it, and
// checks the descriptor it exports under HMI.
#pragma once

#include <cstddef>

// Loads module `id`, whose descriptor the caller reads as `descriptor_size`
// bytes. Returns the descriptor, or null with a message naming what failed
// in `error`; a descriptor smaller than `descriptor_size` is refused before
// any of it is read.
const void* module_load(const char* id, std::size_t descriptor_size, char* error, std::size_t error_size);
