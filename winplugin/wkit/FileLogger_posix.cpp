// The framework's file log on Linux: opening the file.
#include "wkit/FileLogger.h"

#include <fcntl.h>
#include <unistd.h>

namespace WKit::Services {

// Opens the log at the first call, for the owner only, appending in mode 1 and emptying it
// otherwise.
void FileLogger::enable() {
  std::lock_guard lock(mutex_);
  if (enabled_)
    return;
  // Set before the open, so a failed attempt is not repeated and out_ stays null, which write()
  // checks.
  enabled_ = true;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode_ == 1 ? O_APPEND : O_TRUNC);
  int fd = ::open(file_.native().c_str(), flags, 0600);
  if (fd < 0)
    return;
  out_ = ::fdopen(fd, mode_ == 1 ? "a" : "w");
  if (!out_)
    ::close(fd);
}

std::tm FileLogger::localTime(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

}  // namespace WKit::Services
