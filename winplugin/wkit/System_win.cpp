// The framework's system services on Windows.
#include <objbase.h>
#include <windows.h>

#include "wkit/System.h"

namespace WKit {

// RtlGetVersion reports the running system; GetVersionExW reports 6.2 to every program whose
// manifest does not name the newer systems, as a plug-in's host may not.
OsVersion systemVersion() {
  using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionCall>(reinterpret_cast<void*>(
                                         ::GetProcAddress(ntdll, "RtlGetVersion")))
                                   : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!rtlGetVersion || rtlGetVersion(&info) != 0)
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
