// A waiting job's marker file as text: the job's name and its last status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A waiting job's marker file ("<id>.txt"): the job's name, and when there is one the byte 0x1E and
// a status. Pure text handling, without the file system.
namespace Marker {

// A marker larger than this is never read whole: the job is left alone (Status::Ignore). Ours, so
// that a stray large file in the folder costs nothing at every job's end.
constexpr std::size_t kMaxBytes = 4096;

// What a marker says of its job. In the file, Bad is the text "bad" and Ignore the text "ignore";
// no text, or one the plug-in does not know, is a job still waiting.
enum class Status {
  Waiting,  // uploaded at the next working-off
  Bad,      // removed at the next working-off
  Ignore,   // never uploaded, never removed
};

struct Content {
  std::string jobName;
  Status status = Status::Waiting;
};

// The bytes of a marker. An empty name is written as the separator alone, so that the marker is
// never empty (an empty marker is a torn one).
std::string bytes(const std::string& jobName, Status status);

// What the first bytes of a marker file say; tooLarge when the file holds more than kMaxBytes.
Content read(std::string_view bytes, bool tooLarge);

// Whether a file name's stem has the form of the identifiers the plug-in names its jobs with
// (8-4-4-4-12 hex digits, in braces or not): only such files are ever treated as jobs.
bool isJobIdentifier(std::wstring_view stem);

}  // namespace Marker
