// The framework's file-system path, with either slash as a separator on every platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace WKit {

// A file-system path. Made from text, '/' and the backslash both separate components, as on
// Windows, so that a folder written either way names the same place everywhere. A path made from a
// std::filesystem::path (a listed entry) is taken as it is.
class Path {
 public:
  Path() = default;
  Path(const std::wstring& text);
  Path(const wchar_t* text) : Path(std::wstring(text)) {}
  Path(const std::filesystem::path& path) : path_(path) {}
  static Path fromNarrow(std::string text);

  bool empty() const { return path_.empty(); }
  Path join(const std::wstring& name) const;
  Path parent() const;
  std::wstring stem() const;
  std::wstring extension() const;  // with its dot; empty when there is none
  std::wstring fileName() const;

  bool exists() const;
  // With its parents (on Linux mode 0700 for the new ones); true if present.
  bool createFolder() const;
  // A file or an empty folder; true when gone afterwards. On Windows a file another program holds
  // open (a virus scanner, a sync client) is tried again for a few seconds.
  bool remove() const;
  // Renames a file over `to`, retried as remove() is. On Windows a name that begins with '.' is
  // also given the hidden attribute, and others lose it, as such names are hidden on Linux.
  bool renameTo(const Path& to) const;
  // On Windows the name for the system's calls, with "\\?\" when too long for MAX_PATH.
  std::wstring systemName() const;
  // A name that begins with '.', hidden on Linux by name and on Windows by attribute.
  bool hiddenByName() const { return fileName().starts_with(L"."); }
  std::optional<std::int64_t> lastWriteTime() const;  // seconds since 1970
  // The folder's entries whose names match the wildcard ('*' and '?'), sorted by name. On Windows
  // the match ignores case and a leading '.' needs no '.' in the wildcard, as the shell's.
  std::vector<Path> list(const std::wstring& wildcard) const;

  std::wstring wide() const { return path_.wstring(); }
  // UTF-8.
  std::string narrow() const {
    std::u8string text = path_.u8string();
    return std::string(text.begin(), text.end());
  }
  const std::filesystem::path& native() const { return path_; }

  bool operator==(const Path& o) const { return path_ == o.path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace WKit
