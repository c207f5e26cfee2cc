// A waiting job's marker file as text: the job's name and its last status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A waiting job's marker file ("<id>.txt"): the job's name, and when there is one the byte 0x1E and
// a status. Pure text handling, without the file system.
namespace Marker {

// A marker larger than this is never read whole: the job is left alone ("ignore").
constexpr std::size_t kMaxBytes = 4096;

struct Content {
  std::string jobName;
  std::string status;  // empty, "bad", "ignore" or any other text a marker holds
};

// The bytes of a marker. An empty name is written as the separator alone, so that the marker is
// never empty (an empty marker is a torn one).
std::string bytes(const std::string& jobName, const std::string& status);

// What the first bytes of a marker file say; tooLarge when the file holds more than kMaxBytes.
Content read(std::string_view bytes, bool tooLarge);

// Whether a file name's stem has the form of the identifiers the plug-in names its jobs with
// (8-4-4-4-12 hex digits, in braces or not): only such files are ever treated as jobs.
bool isJobIdentifier(std::wstring_view stem);

}  // namespace Marker
