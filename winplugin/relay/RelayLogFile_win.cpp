// Appends the bus's log lines to their file on Windows.
#include <windows.h>

#include "RelayLogFile.h"
#include "RelayWide.h"

std::tm RelayLogFile::utcTime(std::time_t when) {
  std::tm utc{};
  gmtime_s(&utc, &when);
  return utc;
}

void RelayLogFile::append(const std::string& text) const {
  const std::wstring path = relayWide(path_);
  if (path.empty())
    return;
  // FILE_APPEND_DATA alone: each write goes to the end, so lines of concurrent writers stay whole.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}
