// The framework's file log on Windows: opening the file.
#include "wkit/FileLogger.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace WKit::Services {

std::FILE* FileLogger::open(const Path& file, int mode) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, also beside other
  // writers of the same file.
  const DWORD access = mode == 1 ? FILE_APPEND_DATA : GENERIC_WRITE;
  HANDLE h = ::CreateFileW(file.native().c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           mode == 1 ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return nullptr;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* out = ::_fdopen(fd, "ab");
  if (!out)
    ::_close(fd);
  return out;
}

std::tm FileLogger::localTime(std::time_t when) {
  std::tm tm{};
  ::localtime_s(&tm, &when);
  return tm;
}

}  // namespace WKit::Services
