// Loads a plug-in library with dlopen for wkhost.
#include <dlfcn.h>

#include "PluginLibrary.h"

// Opens a plug-in and binds all its symbols at once, so an unresolved function fails here, not
// mid-job. Addresses from symbol() are valid only until the destructor closes the handle.
std::unique_ptr<PluginLibrary> PluginLibrary::load(const std::string& path, std::string& error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = why ? why : path;
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(handle));
}

PluginLibrary::~PluginLibrary() {
  dlclose(handle_);
}

void* PluginLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}
