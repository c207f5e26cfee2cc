// The framework's system services: the OS version, GUIDs, sleep, the clock, diagnostic flags.
#pragma once

#include <cstdint>
#include <string>

namespace WKit {

// The operating-system version that the framework reports as Windows' version. On Windows,
// GetVersionExW's. On Linux taken from WKIT_WINDOWS_VERSION ("major.minor.build") when set, else
// from the first three numbers of the kernel release that uname gives (a missing number is 0).
struct OsVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned build = 0;
};
OsVersion systemVersion();

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  bool operator==(const Guid& o) const;
  std::string text() const;  // 8-4-4-4-12 lower-case hex digits
};
Guid createGuid();  // random (version 4): CoCreateGuid on Windows, libuuid on Linux

// The framework's diagnostic flags, one set per process.
std::uint32_t diagnosticFlags();
void setDiagnosticFlags(std::uint32_t flags);

// Seconds since 1970. WKIT_UNIX_TIME, when set to a whole number, fixes the clock at that value,
// so that a test can put files at an exact age; other values are ignored.
std::int64_t unixTime();
void sleepMilliseconds(unsigned milliseconds);

// The framework's own log: standard error, one line each, prefixed "wkit: ".
void frameworkLog(const std::string& line);

}  // namespace WKit
