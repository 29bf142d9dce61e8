/*
 * Turns a module id into a loaded descriptor through checks that build on one another: the id and
 * path before dlopen, the symbol's size before its fields are read, the tag before the id pointer
 * is followed. The first failure puts its reason in the caller's buffer and returns null,
 * unloading the library if it was opened. On success the library stays loaded, because the
 * descriptor lives inside it.
 */
#include "platform/power_service/module_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/stand_in_paths.h"
#include "power/power_module.h"

namespace {

// The parts of a descriptor that every hardware module shares. Only some
// are read here; the others hold the layout.
struct module_header {
  char tag[4];
  uint16_t module_version;
  uint16_t platform_version;
  const char* id;
  const char* name;
  const char* author;
  void* methods;
  void* library_handle;
};
// module_load writes the handle through module_header, so the field must sit where power_module
// has it.
static_assert(offsetof(module_header, library_handle) == offsetof(power_module, library_handle));

// The id becomes part of a file name, so it may not be empty or hold a slash. It must not be null,
// as it is read at once.
bool id_valid(const char* id) {
  return id[0] != '\0' && std::strchr(id, '/') == nullptr && std::strcmp(id, ".") != 0 && std::strcmp(id, "..") != 0;
}

}  // namespace

const void* module_load(const char* id, std::size_t descriptor_size, char* error, std::size_t error_size) {
  if (!id_valid(id)) {
    (void)std::snprintf(error, error_size, "invalid module id '%s'", id);
    return nullptr;
  }
  char path[512];
  const int length =
      std::snprintf(path, sizeof(path), "%s/%s.tarrow.so", stand_in_dir(kModuleDirVar, kModuleDirDefault), id);
  if (length < 0 || length >= static_cast<int>(sizeof(path))) {
    (void)std::snprintf(error, error_size, "module path too long");
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    (void)std::snprintf(error, error_size, "cannot load module '%s': %s", id, dlerror());
    return nullptr;
  }
  auto* header = static_cast<module_header*>(dlsym(handle, "HMI"));
  Dl_info info{};
  // Receives the symbol table entry for HMI, whose st_size is the size the library declares. On
  // 32-bit x86 the power module needs max(156, 28), so 156 bytes.
  ElfW(Sym)* symbol = nullptr;
  if (header == nullptr) {
    (void)std::snprintf(error, error_size, "%s exports no module descriptor HMI", path);
  } else if (dladdr1(header, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr ||
             symbol->st_size < std::max(descriptor_size, sizeof(module_header))) {
    (void)std::snprintf(error, error_size, "%s: HMI is %u bytes, too small for a descriptor of %u", path,
                        symbol != nullptr ? static_cast<unsigned>(symbol->st_size) : 0U,
                        static_cast<unsigned>(std::max(descriptor_size, sizeof(module_header))));
  } else if (std::memcmp(header->tag, "TMWH", 4) != 0) {
    (void)std::snprintf(error, error_size, "%s: HMI is not a module descriptor (bad tag)", path);
  } else if (header->id == nullptr || std::strcmp(header->id, id) != 0) {
    (void)std::snprintf(error, error_size, "%s: descriptor id is '%s', not '%s'", path,
                        header->id != nullptr ? header->id : "(null)", id);
  } else {
    // This writes into the library's own data, so HMI has to be in writable memory.
    header->library_handle = handle;
    return header;
  }
  (void)dlclose(handle);
  return nullptr;
}
