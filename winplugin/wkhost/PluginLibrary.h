// A plug-in library loaded by wkhost and unloaded when it goes.
#pragma once

#include <memory>
#include <string>

// A loaded plug-in library (dlopen on Linux, LoadLibraryW on Windows), unloaded when it goes.
class PluginLibrary {
 public:
  // Null with error set when the library cannot be loaded.
  static std::unique_ptr<PluginLibrary> load(const std::string& path, std::string& error);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // The address of an exported function, or null.
  void* symbol(const char* name) const;

 private:
  explicit PluginLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};
