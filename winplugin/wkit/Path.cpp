// The framework's paths: built from text with either separator, joined and split.
#include "wkit/Path.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace WKit {

namespace {

std::wstring withSlashes(std::wstring text) {
  std::replace(text.begin(), text.end(), L'\\', L'/');
  return text;
}

}  // namespace

Path::Path(const std::wstring& text) : path_(withSlashes(text)) {}

Path Path::fromNarrow(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  // As UTF-8 everywhere; a plain string would be read in Windows' ANSI code page.
  return Path(fs::path(std::u8string(text.begin(), text.end())));
}

Path Path::join(const std::wstring& name) const {
  return Path(path_ / fs::path(withSlashes(name)));
}

Path Path::parent() const {
  return Path(path_.parent_path());
}

std::wstring Path::stem() const {
  return path_.stem().wstring();
}

std::wstring Path::extension() const {
  return path_.extension().wstring();
}

std::wstring Path::fileName() const {
  return path_.filename().wstring();
}

}  // namespace WKit
