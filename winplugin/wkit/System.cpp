// The framework's GUIDs as text, diagnostic flags, the clock and its log.
#include "wkit/System.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace WKit {

namespace {

// Formats and compares GUIDs, holds the process-wide flags in one atomic so that threads need no
// lock, and reads a clock that an environment variable can fix.
std::atomic<std::uint32_t> flags{0};

}  // namespace

bool Guid::operator==(const Guid& o) const {
  if (data1 != o.data1 || data2 != o.data2 || data3 != o.data3)
    return false;
  for (int i = 0; i < 8; ++i)
    if (data4[i] != o.data4[i])
      return false;
  return true;
}

std::string Guid::text() const {
  char buf[40];
  // 32 digits, 4 hyphens and the terminator need 37 of the 40 characters.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(data1), data2, data3, data4[0], data4[1], data4[2], data4[3],
                data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

std::uint32_t diagnosticFlags() {
  return flags.load();
}
void setDiagnosticFlags(std::uint32_t value) {
  flags.store(value);
}

std::int64_t unixTime() {
  if (const char* fixed = std::getenv("WKIT_UNIX_TIME"); fixed && *fixed) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // reject a good value.
    errno = 0;
    const long long seconds = std::strtoll(fixed, &end, 10);
    // "12x" leaves end at the x and falls through to the real clock.
    if (*end == '\0' && errno == 0)
      return seconds;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void frameworkLog(const std::string& line) {
  std::fprintf(stderr, "wkit: %s\n", line.c_str());
}

}  // namespace WKit
