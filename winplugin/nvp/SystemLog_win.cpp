// Entries in the Application event log under the source the installer registers.
#include <windows.h>

#include "SystemLog.h"
#include "wkit/Text.h"

namespace SystemLog {

namespace {

// Message 1 of the plug-in's message table, severity error: "%1".
constexpr DWORD kMessageEvent = 0xC0000001;

}  // namespace

bool error(const std::string& message) {
  HANDLE source = ::RegisterEventSourceW(nullptr, L"Nubis Print");
  if (!source)
    return false;
  const std::wstring text = WKit::toWide(message);
  const wchar_t* strings[] = {text.c_str()};
  const bool reported = ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, kMessageEvent, nullptr, 1, 0,
                                       strings, nullptr) != FALSE;
  ::DeregisterEventSource(source);
  return reported;
}

}  // namespace SystemLog
