// Loads psfilter's fonts and LDAP modules on first use from the program's own library path.
#include "CVModules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct LoadedModule {
  void* handle = nullptr;
  std::string error;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Opens the module from the first folder of the program's own library search (its run path
// first) that holds it. Asking by full path, not by name, keeps the search the program's even
// where dlopen is interposed (the sanitizers' wrapper would search as itself, without the run
// path).
void* openModule(const char* moduleName) {
  void* program = ::dlopen(nullptr, RTLD_LAZY);
  Dl_serinfo size{};
  if (program != nullptr && ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
    std::unique_ptr<Dl_serinfo, FreeDeleter> info(
        static_cast<Dl_serinfo*>(std::malloc(size.dls_size)));
    if (info && ::dlinfo(program, RTLD_DI_SERINFOSIZE, info.get()) == 0 &&
        ::dlinfo(program, RTLD_DI_SERINFO, info.get()) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + moduleName;
        if (::access(path.c_str(), F_OK) == 0) {
          return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
      }
    }
  }
  // Not found there: the loader's own search, and its own words for the failure.
  return ::dlopen(moduleName, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

void* CVModuleSymbol(const char* moduleName, const char* symbol, std::string* error) {
  static std::mutex mutex;
  static std::map<std::string, LoadedModule, std::less<>> modules;
  std::lock_guard lock(mutex);
  auto found = modules.find(moduleName);
  if (found == modules.end()) {
    LoadedModule module;
    // Never closed: objects the module made may outlive any one caller.
    module.handle = openModule(moduleName);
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
