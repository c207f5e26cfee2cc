// The registry on Windows: HKEY_CURRENT_USER keys, with the same path rules as on Linux.
#include "wkit/Registry.h"

#include <windows.h>

#include <vector>

namespace WKit {

namespace {

// An open key, closed when it goes.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_)
      ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// As on Linux, a path with an empty component names no key. Windows itself would read
// "SOFTWARE\A\" as "SOFTWARE\A", and "" as HKEY_CURRENT_USER: a credentials key whose name is
// missing would then be the parent key, and deleting it would delete the parent's whole tree.
bool namesKey(const std::wstring& keyPath) {
  return !keyPath.empty() && keyPath.front() != L'\\' && keyPath.back() != L'\\' &&
         keyPath.find(L"\\\\") == std::wstring::npos && keyPath.find(L'\0') == std::wstring::npos;
}

}  // namespace

bool Registry::keyExists(const std::wstring& keyPath) {
  if (!namesKey(keyPath))
    return false;
  Key key;
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_READ, key.out()) ==
         ERROR_SUCCESS;
}

std::optional<std::wstring> Registry::readString(const std::wstring& keyPath,
                                                 const std::wstring& valueName) {
  if (!namesKey(keyPath))
    return std::nullopt;
  Key key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS)
    return std::nullopt;
  // The value may change between asking its size and reading it: ask again until it fits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0, bytes = 0;
    if (::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
      return std::nullopt;
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    LSTATUS rc = ::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(buffer.data()), &got);
    if (rc == ERROR_MORE_DATA)
      continue;
    if (rc != ERROR_SUCCESS || type != REG_SZ)
      return std::nullopt;
    // A stored string need not end in 0, or may end in several.
    std::wstring value(buffer.data(), got / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0')
      value.pop_back();
    return value;
  }
  return std::nullopt;
}

bool Registry::writeString(const std::wstring& keyPath, const std::wstring& valueName,
                           const std::wstring& value) {
  if (!namesKey(keyPath))
    return false;
  Key key;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, key.out(), nullptr) != ERROR_SUCCESS)
    return false;
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(key.get(), valueName.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()), bytes) == ERROR_SUCCESS;
}

bool Registry::deleteKey(const std::wstring& keyPath) {
  if (!namesKey(keyPath))
    return false;
  LSTATUS rc = ::RegDeleteTreeW(HKEY_CURRENT_USER, keyPath.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return false;
  // RegDeleteTreeW empties the key; the key itself goes with RegDeleteKeyW.
  rc = ::RegDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

}  // namespace WKit
