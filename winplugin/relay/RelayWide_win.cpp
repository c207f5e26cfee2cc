// UTF-8 to UTF-16 for the bus's Win32 calls: paths, URLs and header lines.
#include <windows.h>

#include "RelayWide.h"

std::wstring relayWide(const std::string& utf8) {
  if (utf8.empty())
    return {};
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                          static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0)
    return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), units);
  return wide;
}
