// The framework's path operations on Windows: folders, times, wildcard listings.
#include "wkit/Path.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>

namespace fs = std::filesystem;

namespace WKit {

namespace {

// '*' any run, '?' one character; case is ignored, as Windows does.
bool matches(const wchar_t* pattern, const wchar_t* name) {
  // Remembers the latest '*', which first stands for nothing and takes one more character at each
  // mismatch. With "*ab" and "aab" the 'b' fails on the second 'a', so the star takes the first
  // 'a' and the rest matches.
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*name) {
    if (*pattern == L'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == L'?' || std::towlower(*pattern) == std::towlower(*name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  // The name is used up; stars left over match the empty rest, anything else means no match.
  while (*pattern == L'*')
    ++pattern;
  return *pattern == 0;
}

// Owns a search handle and closes it on every way out of list(); copying is off so that it is
// closed once.
class Find {
 public:
  explicit Find(HANDLE h) : h_(h) {}
  Find(const Find&) = delete;
  Find& operator=(const Find&) = delete;
  ~Find() {
    if (h_ != INVALID_HANDLE_VALUE)
      ::FindClose(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Another program's handle without FILE_SHARE_DELETE (a virus scanner, an indexer, a sync client)
// refuses a rename or delete for a moment: tried again, waiting longer each time, for about 3 s.
template <class Call>
bool retried(Call call, bool accessDeniedToo) {
  DWORD wait = 10;
  DWORD waited = 0;
  for (;;) {
    if (call())
      return true;
    const DWORD error = ::GetLastError();
    const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                      (accessDeniedToo && error == ERROR_ACCESS_DENIED);
    if (!busy || waited >= 3000) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(wait);
    waited += wait;
    wait = std::min<DWORD>(wait * 2, 500);
  }
}

bool gone(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// Long names need the "\\?\" form, which takes only full, normalized names with backslashes.
std::wstring Path::systemName() const {
  std::wstring name = path_.wstring();
  if (name.size() < MAX_PATH - 12 || name.starts_with(L"\\\\?\\"))
    return name;
  std::error_code ec;
  fs::path full = fs::absolute(path_, ec);
  if (ec)
    return name;
  name = full.lexically_normal().make_preferred().wstring();
  if (name.starts_with(L"\\\\"))
    return L"\\\\?\\UNC\\" + name.substr(2);
  return L"\\\\?\\" + name;
}

bool Path::exists() const {
  return !path_.empty() && ::GetFileAttributesW(systemName().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool Path::remove() const {
  const std::wstring name = systemName();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return gone(::GetLastError());
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (retried(
          [&] { return folder ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str()); },
          false))
    return true;
  return gone(::GetLastError());
}

bool Path::renameTo(const Path& to) const {
  const std::wstring from = systemName();
  const std::wstring into = to.systemName();
  if (!retried([&] { return ::MoveFileExW(from.c_str(), into.c_str(), MOVEFILE_REPLACE_EXISTING); },
               true))
    return false;
  const DWORD attributes = ::GetFileAttributesW(into.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    const DWORD wanted = to.hiddenByName() ? attributes | FILE_ATTRIBUTE_HIDDEN
                                           : attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN};
    if (wanted != attributes)
      ::SetFileAttributesW(into.c_str(), wanted);
  }
  return true;
}

bool Path::createFolder() const {
  if (path_.empty())
    return false;
  std::error_code ec;
  if (fs::is_directory(path_, ec))
    return true;
  fs::path built;
  for (const fs::path& part : path_) {
    built /= part;
    if (!built.has_relative_path() || fs::is_directory(built, ec))
      continue;
    if (!::CreateDirectoryW(Path(built).systemName().c_str(), nullptr) &&
        !fs::is_directory(built, ec))
      return false;
  }
  return fs::is_directory(path_, ec);
}

std::optional<std::int64_t> Path::lastWriteTime() const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(systemName().c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  // 100-ns ticks since 1601.
  const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kSeconds1601To1970 = 11'644'473'600;
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSeconds1601To1970;
}

std::vector<Path> Path::list(const std::wstring& wildcard) const {
  std::vector<Path> found;
  WIN32_FIND_DATAW entry{};
  const std::wstring all = Path(path_ / L"*").systemName();
  Find find(
      ::FindFirstFileExW(all.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE)
    return found;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L".." && matches(wildcard.c_str(), name.c_str()))
      found.emplace_back(path_ / name);
  } while (::FindNextFileW(find.get(), &entry));
  std::sort(found.begin(), found.end(),
            [](const Path& a, const Path& b) { return a.native() < b.native(); });
  return found;
}

}  // namespace WKit
