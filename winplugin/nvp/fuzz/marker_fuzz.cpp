// Any bytes as a waiting marker's file, as the working-off reads it, and as a file name's stem.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Marker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const bool tooLarge = file.size() > Marker::kMaxBytes;
  const Marker::Content content = Marker::read(file.substr(0, Marker::kMaxBytes + 1), tooLarge);
  if (tooLarge) {
    if (content.status != Marker::Status::Ignore || !content.jobName.empty())
      __builtin_trap();
    return 0;
  }
  if (file.empty()) {
    // A torn marker.
    if (content.status != Marker::Status::Bad)
      __builtin_trap();
    return 0;
  }
  // Nothing is made up: the name is the marker's first bytes, up to the first separator.
  if (content.jobName.size() > file.size() ||
      file.substr(0, content.jobName.size()) != content.jobName ||
      content.jobName.find('\x1e') != std::string::npos)
    __builtin_trap();
  // What is written reads back the same, an empty name included.
  const std::string written = Marker::bytes(content.jobName, content.status);
  const Marker::Content again = Marker::read(written, written.size() > Marker::kMaxBytes);
  if (written.empty() || (written.size() <= Marker::kMaxBytes &&
                          (again.jobName != content.jobName || again.status != content.status)))
    __builtin_trap();
  std::wstring stem(file.begin(), file.end());
  if (Marker::isJobIdentifier(stem) && stem.size() != 36 && stem.size() != 38)
    __builtin_trap();
  return 0;
}
