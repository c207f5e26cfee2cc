// Loads a plug-in library with LoadLibraryW for wkhost.
#include <windows.h>

#include "PluginLibrary.h"
#include "wkit/Text.h"

std::unique_ptr<PluginLibrary> PluginLibrary::load(const std::string& path, std::string& error) {
  const std::wstring wide = WKit::toWide(path);
  // The plug-in's own folder first for the DLLs it needs, as an installed framework has it.
  HMODULE module = wide.empty()
                       ? nullptr
                       : ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    error = path + " (error " + std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(module));
}

PluginLibrary::~PluginLibrary() {
  ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* PluginLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}
