// Reads and writes a waiting job's marker text and recognises job file names.
#include "Marker.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace Marker {

namespace {

// The byte between a marker's job name and its status: ASCII's record separator.
constexpr char kRecordSeparator = '\x1e';
constexpr std::string_view kBadText = "bad";
constexpr std::string_view kIgnoreText = "ignore";

std::string_view textOf(Status status) {
  switch (status) {
    case Status::Bad:
      return kBadText;
    case Status::Ignore:
      return kIgnoreText;
    case Status::Waiting:
      break;
  }
  return {};
}

Status statusOf(std::string_view text) {
  if (text == kBadText)
    return Status::Bad;
  if (text == kIgnoreText)
    return Status::Ignore;
  return Status::Waiting;
}

bool isHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

}  // namespace

std::string bytes(const std::string& jobName, Status status) {
  const std::string_view text = textOf(status);
  std::string out = jobName;
  if (!text.empty() || jobName.empty())
    out += kRecordSeparator;
  out += text;
  return out;
}

Content read(std::string_view bytes, bool tooLarge) {
  if (tooLarge)
    return {{}, Status::Ignore};
  if (bytes.empty())
    return {{}, Status::Bad};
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
  Content content{std::string(parts[0]), Status::Waiting};
  if (parts.size() > 1)
    content.status = statusOf(parts[1]);
  return content;
}

bool isJobIdentifier(std::wstring_view stem) {
  // The driver SDK's identifier text: 8-4-4-4-12 hex digits, the groups joined by dashes.
  constexpr std::size_t kLength = 36;
  constexpr std::size_t kDashes[] = {8, 13, 18, 23};
  if (stem.size() == kLength + 2 && stem.front() == L'{' && stem.back() == L'}')
    stem = stem.substr(1, kLength);
  if (stem.size() != kLength)
    return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const bool dash = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    if (dash ? stem[i] != L'-' : !isHexDigit(stem[i]))
      return false;
  }
  return true;
}

}  // namespace Marker
