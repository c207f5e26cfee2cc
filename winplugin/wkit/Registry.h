// The current user's registry, on Windows itself and on Linux as a private folder tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace WKit {

// The current user's registry: HKEY_CURRENT_USER on Windows. On Linux a folder per key (mode 0700)
// and a file per string value (mode 0600) under $XDG_CONFIG_HOME/wkit/registry/HKCU (~/.config
// when unset). Key paths are separated by backslashes. On Linux a path with a component that is
// empty, "." or "..", or holds '/' or a NUL names no key: such a key does not exist, cannot be made
// and deleting it does nothing.
class Registry {
 public:
  // Linux only: the folder of HKCU.
  static std::filesystem::path root();
  static bool keyExists(const std::wstring& keyPath);
  static std::optional<std::wstring> readString(const std::wstring& keyPath,
                                                const std::wstring& valueName);
  // Makes the key and its parents as needed.
  static bool writeString(const std::wstring& keyPath, const std::wstring& valueName,
                          const std::wstring& value);
  // Deletes the key with its values and subkeys; true when it is gone afterwards.
  static bool deleteKey(const std::wstring& keyPath);

  // Linux only: the key's folder, or none when the path names no key.
  static std::optional<std::filesystem::path> keyFolder(const std::wstring& keyPath);
};

}  // namespace WKit
