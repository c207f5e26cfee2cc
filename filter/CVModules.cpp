#include "CVModules.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {

struct LoadedModule {
  void* handle = nullptr;
  std::string error;
};

}  // namespace

void* CVModuleSymbol(const char* moduleName, const char* symbol, std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, LoadedModule, std::less<>> modules;
  std::lock_guard lock(mutex);
  auto found = modules.find(moduleName);
  if (found == modules.end()) {
    LoadedModule module;
    // Never closed: objects the module made may outlive any one caller.
    module.handle = ::dlopen(moduleName, RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr) {
      const char* reason = ::dlerror();
      module.error = reason != nullptr ? reason : "cannot be loaded";
    }
    found = modules.emplace(moduleName, std::move(module)).first;
  }
  if (found->second.handle == nullptr) {
    if (error != nullptr) {
      *error = found->second.error;
    }
    return nullptr;
  }
  void* address = ::dlsym(found->second.handle, symbol);
  if (address == nullptr && error != nullptr) {
    const char* reason = ::dlerror();
    *error = reason != nullptr ? reason : "the module has no entry";
  }
  return address;
}
