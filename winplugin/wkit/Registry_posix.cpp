// The registry on Linux: keys as folders, string values as files, unsafe names refused.
#include "wkit/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "wkit/BackingStore.h"
#include "wkit/Text.h"

namespace fs = std::filesystem;

namespace WKit {

namespace {

// Maps a registry path to a folder below root() and a value to a file in it. Every operation first
// gets its folder from keyFolder, which passes each part through safeName, so a name that could
// climb out of the tree or split in two stops the call before the disk is touched. Reading and the
// existence test use lstat, so a symbolic link in the last place is not taken for a key or value.
// Text is stored narrow and comes back without trailing white space.
std::optional<std::string> safeName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos ||
      name.find(L'\0') != std::wstring::npos)
    return std::nullopt;
  std::string narrow = toNarrow(name);
  if (narrow.empty())
    return std::nullopt;
  return narrow;
}

bool isOwnFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fs::path Registry::root() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // Only an absolute folder counts; a relative or empty one falls back to HOME, and to "/" without
  // that.
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "/") / ".config";
  }
  return base / "wkit" / "registry" / "HKCU";
}

std::optional<fs::path> Registry::keyFolder(const std::wstring& keyPath) {
  fs::path folder = root();
  std::size_t start = 0;
  for (;;) {
    // "A\B" gives root/A/B. "A\B\" ends in an empty part, which safeName refuses, so the whole
    // path names no key rather than A\B.
    std::size_t end = keyPath.find(L'\\', start);
    std::optional<std::string> part =
        safeName(keyPath.substr(start, end == std::wstring::npos ? end : end - start));
    if (!part)
      return std::nullopt;
    folder /= *part;
    if (end == std::wstring::npos)
      return folder;
    start = end + 1;
  }
}

bool Registry::keyExists(const std::wstring& keyPath) {
  std::optional<fs::path> folder = keyFolder(keyPath);
  return folder && isOwnFolder(*folder);
}

std::optional<std::wstring> Registry::readString(const std::wstring& keyPath,
                                                 const std::wstring& valueName) {
  std::optional<fs::path> folder = keyFolder(keyPath);
  std::optional<std::string> name = safeName(valueName);
  if (!folder || !name || !isOwnFolder(*folder))
    return std::nullopt;
  fs::path file = *folder / *name;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  Ref<BackingStore> store = makeRef<BackingStore>();
  if (!store->load(Path(file)))
    return std::nullopt;
  // A value stored with `echo` ends in a line feed that no one meant as part of it.
  std::string value = store->contents();
  // For text of white space alone find_last_not_of gives npos, and npos + 1 is 0, so everything is
  // erased; "ab" with a line feed keeps its first 2 bytes.
  value.erase(value.find_last_not_of(" \t\r\n") + 1);
  return toWide(value);
}

bool Registry::writeString(const std::wstring& keyPath, const std::wstring& valueName,
                           const std::wstring& value) {
  std::optional<fs::path> folder = keyFolder(keyPath);
  std::optional<std::string> name = safeName(valueName);
  // Names are checked before createFolder runs, so a refused value name leaves no new key behind.
  if (!folder || !name || !Path(*folder).createFolder())
    return false;
  std::string bytes = toNarrow(value);
  Ref<BackingStore> store = makeRef<BackingStore>();
  store->write(bytes.data(), bytes.size());
  // Written aside and renamed, so a reader never sees half a value.
  fs::path tmp = *folder / ("." + *name + ".new");
  if (!store->save(Path(tmp)))
    return false;
  std::error_code ec;
  fs::rename(tmp, *folder / *name, ec);
  if (ec)
    fs::remove(tmp, ec);
  return !ec;
}

bool Registry::deleteKey(const std::wstring& keyPath) {
  std::optional<fs::path> folder = keyFolder(keyPath);
  if (!folder)
    return false;
  std::error_code ec;
  // remove_all reports no error for a missing folder, so deleting an absent key succeeds.
  fs::remove_all(*folder, ec);
  return !fs::exists(fs::symlink_status(*folder, ec));
}

}  // namespace WKit
