// The framework's system services on Linux: version from the kernel, GUIDs, sleeping.
#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "wkit/System.h"

namespace WKit {

namespace {

// Supplies version, GUID and sleep from Linux calls; the forced version and the kernel release
// both pass through this parser. "6.8.0-41" gives 6, 8 and 0, and "5.1" gives 5, 1 and 0, since
// parsing stops where no dot or digit follows.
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
  // Failure is reported as version 0.0.0.
  if (::uname(&u) != 0)
    return {};
  return parseVersion(u.release);
}

Guid createGuid() {
  uuid_t u;
  uuid_generate_random(u);
  Guid g{};
  // The uuid bytes come most significant first, so shifting them together gives the same text on a
  // CPU of either byte order.
  g.data1 =
      (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
  g.data2 = static_cast<std::uint16_t>((u[4] << 8) | u[5]);
  g.data3 = static_cast<std::uint16_t>((u[6] << 8) | u[7]);
  for (int i = 0; i < 8; ++i)
    g.data4[i] = u[8 + i];
  return g;
}

void sleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace WKit
