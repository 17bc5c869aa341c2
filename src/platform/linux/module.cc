/*
 * Opens a shared library with every symbol resolved at once and kept local, then returns one
 * symbol's address; the handle is not closed here, so the library stays loaded.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include "core/gofmt.h"

namespace velmdoc::platform {

core::Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return core::Fail(core::Errorf("platform: load module %q: %s", path, ::dlerror()));
  }
  void* address = ::dlsym(handle, symbol.c_str());
  if (address == nullptr) {
    return core::Fail(core::Errorf("platform: module %q has no %s", path, symbol));
  }
  return address;
}

}  // namespace velmdoc::platform
