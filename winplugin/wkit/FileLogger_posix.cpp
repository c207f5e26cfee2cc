// The framework's file log on Linux: opening the file.
#include "wkit/FileLogger.h"

#include <fcntl.h>
#include <unistd.h>

namespace WKit::Services {

std::FILE* FileLogger::open(const Path& file, int mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == 1 ? O_APPEND : O_TRUNC);
  int fd = ::open(file.native().c_str(), flags, 0600);
  if (fd < 0)
    return nullptr;
  std::FILE* out = ::fdopen(fd, mode == 1 ? "a" : "w");
  if (!out)
    ::close(fd);
  return out;
}

std::tm FileLogger::localTime(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

}  // namespace WKit::Services
