// The framework's system services on Windows.
#include <objbase.h>
#include <windows.h>

#include "wkit/System.h"

namespace WKit {

// Wraps the Windows calls for version, GUIDs and sleeping; a failed version or GUID call shows
// only as an all-zero result.
OsVersion systemVersion() {
  OSVERSIONINFOW info{};
  // GetVersionExW tells the structure's variant by this size and fails when it is not set.
  info.dwOSVersionInfoSize = sizeof info;
  if (!::GetVersionExW(&info))
    return {};
  return {static_cast<unsigned>(info.dwMajorVersion), static_cast<unsigned>(info.dwMinorVersion),
          static_cast<unsigned>(info.dwBuildNumber)};
}

Guid createGuid() {
  static_assert(sizeof(Guid) == sizeof(GUID));
  GUID made{};
  if (FAILED(::CoCreateGuid(&made)))
    return {};
  Guid g{};
  g.data1 = made.Data1;
  g.data2 = made.Data2;
  g.data3 = made.Data3;
  for (int i = 0; i < 8; ++i)
    g.data4[i] = made.Data4[i];
  return g;
}

void sleepMilliseconds(unsigned milliseconds) {
  ::Sleep(milliseconds);
}

}  // namespace WKit
