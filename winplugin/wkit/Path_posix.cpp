// The framework's path operations on Linux: folders, times, wildcard listings.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>

#include "wkit/Path.h"
#include "wkit/Text.h"

namespace fs = std::filesystem;

namespace WKit {

// Follows symbolic links, so a link to a missing target does not exist; neither does a path that
// cannot be examined.
bool Path::exists() const {
  std::error_code ec;
  return !path_.empty() && fs::exists(path_, ec);
}

bool Path::remove() const {
  std::error_code ec;
  // Removed, or not there to begin with: no need to look again (the queue removes many files).
  if (fs::remove(path_, ec) || !ec)
    return true;
  // Looks at the name itself and not at a link's target, so a dangling link that could not be
  // removed still counts as present.
  return !fs::exists(fs::symlink_status(path_, ec));
}

bool Path::renameTo(const Path& to) const {
  std::error_code ec;
  // Replaces an existing file in one step, but fails across file systems.
  fs::rename(path_, to.path_, ec);
  return !ec;
}

std::wstring Path::systemName() const {
  return path_.wstring();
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
    if (fs::is_directory(built, ec))
      continue;
    // A failed mkdir is accepted if the folder is there by now, as when another process made it
    // first.
    if (::mkdir(built.c_str(), 0700) != 0 && !fs::is_directory(built, ec))
      return false;
  }
  return fs::is_directory(path_, ec);
}

std::optional<std::int64_t> Path::lastWriteTime() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime);
}

// A folder that cannot be opened gives an empty list.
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
    // FNM_PERIOD keeps "*" from matching ".tmp"; ".*" does match it. Case counts.
    if (fnmatch(pattern.c_str(), it->path().filename().c_str(), FNM_PERIOD) == 0)
      found.emplace_back(it->path());
  }
  std::sort(found.begin(), found.end(),
            [](const Path& a, const Path& b) { return a.native() < b.native(); });
  return found;
}

}  // namespace WKit
