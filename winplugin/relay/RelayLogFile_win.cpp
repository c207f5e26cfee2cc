// Appends time-stamped lines to the bus's log file on Windows.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "RelayLogFile.h"

namespace {

std::string timeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_s(&utc, &seconds);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return std::string(text, length) + fraction;
}

std::wstring widePath(const std::string& path) {
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                          static_cast<int>(path.size()), nullptr, 0);
  if (units <= 0)
    return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        wide.data(), units);
  return wide;
}

}  // namespace

void RelayLogFile::write(std::string_view level, std::string_view line) const {
  std::string text = timeStamp();
  text += ' ';
  text += level;
  text += ' ';
  for (char c : line)
    text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  text += '\n';

  const std::wstring path = widePath(path_);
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
