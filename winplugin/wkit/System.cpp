#include "wkit/System.h"

#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace WKit {

namespace {

std::atomic<std::uint32_t> flags{0};

OsVersion parseVersion(const char* text) {
  unsigned parts[3] = {0, 0, 0};
  const char* p = text;
  for (int i = 0; i < 3 && *p >= '0' && *p <= '9'; ++i) {
    char* end = nullptr;
    parts[i] = static_cast<unsigned>(std::strtoul(p, &end, 10));
    p = end;
    if (*p != '.')
      break;
    ++p;
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace

OsVersion systemVersion() {
  if (const char* forced = std::getenv("WKIT_WINDOWS_VERSION"); forced && *forced)
    return parseVersion(forced);
  struct utsname u {};
  if (::uname(&u) != 0)
    return {};
  return parseVersion(u.release);
}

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
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(data1), data2, data3, data4[0], data4[1], data4[2], data4[3],
                data4[4], data4[5], data4[6], data4[7]);
  return buf;
}

Guid createGuid() {
  uuid_t u;
  uuid_generate_random(u);
  Guid g{};
  g.data1 =
      (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
  g.data2 = static_cast<std::uint16_t>((u[4] << 8) | u[5]);
  g.data3 = static_cast<std::uint16_t>((u[6] << 8) | u[7]);
  for (int i = 0; i < 8; ++i)
    g.data4[i] = u[8 + i];
  return g;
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
    errno = 0;
    const long long seconds = std::strtoll(fixed, &end, 10);
    if (*end == '\0' && errno == 0)
      return seconds;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void frameworkLog(const std::string& line) {
  std::fprintf(stderr, "wkit: %s\n", line.c_str());
}

}  // namespace WKit
