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

}  // namespace

bool Path::createFolder() const {
  if (path_.empty())
    return false;
  std::error_code ec;
  if (fs::is_directory(path_, ec))
    return true;
  fs::path built;
  for (const fs::path& part : path_) {
    built /= part;
    // "C:" and "C:/" have no relative part and cannot be made, so making starts at "C:/a".
    if (!built.has_relative_path() || fs::is_directory(built, ec))
      continue;
    if (!::CreateDirectoryW(built.c_str(), nullptr) && !fs::is_directory(built, ec))
      return false;
  }
  return fs::is_directory(path_, ec);
}

std::optional<std::int64_t> Path::lastWriteTime() const {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path_.c_str(), GetFileExInfoStandard, &data))
    return std::nullopt;
  // 100-ns ticks since 1601.
  const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  constexpr std::int64_t kTicksPerSecond = 10'000'000;
  constexpr std::int64_t kSeconds1601To1970 = 11'644'473'600;
  // Whole seconds, the fraction dropped: 116,444,736,025,000,000 ticks are 11,644,473,602 seconds
  // since 1601, hence 2.
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSeconds1601To1970;
}

std::vector<Path> Path::list(const std::wstring& wildcard) const {
  std::vector<Path> found;
  WIN32_FIND_DATAW entry{};
  // Asks for everything, so that matches() alone decides which names fit.
  const std::wstring all = (path_ / L"*").wstring();
  Find find(
      ::FindFirstFileExW(all.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE)
    return found;
  // The first call has already filled entry, so it is used before asking for the next.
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
