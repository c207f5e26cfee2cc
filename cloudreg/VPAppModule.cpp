// Finds and opens cloudreg's Qt window module on the program's own library path.
#include "VPAppModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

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

VPRunApplicationFunction VPLoadAppModule(VPError* error) {
  // Never closed: the window runs until the process ends.
  void* handle = openModule(kVPAppModuleName);
  void* entry = handle != nullptr ? ::dlsym(handle, kVPAppModuleEntry) : nullptr;
  if (entry == nullptr) {
    if (error != nullptr) {
      const char* reason = ::dlerror();
      *error = VPError{VPAppModuleErrorDomain, 1,
                       reason != nullptr ? reason : "the module has no entry", nullptr};
    }
    return nullptr;
  }
  return reinterpret_cast<VPRunApplicationFunction>(entry);
}
