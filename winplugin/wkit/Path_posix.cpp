// The framework's path operations on Linux: folders, times, wildcard listings.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "wkit/Path.h"
#include "wkit/Text.h"

namespace fs = std::filesystem;

namespace WKit {

bool Path::makeFolder(const fs::path& folder) {
  return ::mkdir(folder.c_str(), 0700) == 0;
}

std::optional<std::int64_t> Path::lastWriteTime() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

std::vector<Path> Path::list(const std::wstring& wildcard) const {
  std::vector<Path> found;
  std::error_code ec;
  fs::directory_iterator it(path_, ec), end;
  if (ec)
    return found;
  std::string pattern = toNarrow(wildcard);
  for (; it != end; it.increment(ec)) {
    if (ec)
      break;
    if (fnmatch(pattern.c_str(), it->path().filename().c_str(), FNM_PERIOD) == 0)
      found.emplace_back(it->path());
  }
  std::sort(found.begin(), found.end(),
            [](const Path& a, const Path& b) { return a.native() < b.native(); });
  return found;
}

}  // namespace WKit
