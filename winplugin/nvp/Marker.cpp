// Reads and writes a waiting job's marker text and recognises job file names.
#include "Marker.h"

#include <vector>

namespace Marker {

namespace {

constexpr char kRecordSeparator = '\x1e';

bool isHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

std::string bytes(const std::string& jobName, const std::string& status) {
  std::string out = jobName;
  if (!status.empty() || jobName.empty())
    out += kRecordSeparator;
  out += status;
  return out;
}

Content read(std::string_view bytes, bool tooLarge) {
  if (tooLarge)
    return {{}, "ignore"};
  if (bytes.empty())
    return {{}, "bad"};
  // Empty parts count: the separator alone is a job with an empty name.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = bytes.find(kRecordSeparator, start);
    parts.push_back(bytes.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  Content content{std::string(parts[0]), {}};
  if (parts.size() > 1)
    content.status = std::string(parts[1]);
  return content;
}

bool isJobIdentifier(std::wstring_view stem) {
  if (stem.size() == 38 && stem.front() == L'{' && stem.back() == L'}')
    stem = stem.substr(1, 36);
  if (stem.size() != 36)
    return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? stem[i] != L'-' : !isHexDigit(stem[i]))
      return false;
  }
  return true;
}

}  // namespace Marker
