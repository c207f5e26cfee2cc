// The framework's file log on Linux.
#include "wkit/FileLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace WKit::Services {

FileLogger::FileLogger(const Path& file, int mode) : file_(file), mode_(mode) {}

FileLogger::~FileLogger() {
  if (out_)
    std::fclose(out_);
}

void FileLogger::enable() {
  std::lock_guard lock(mutex_);
  if (enabled_)
    return;
  enabled_ = true;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode_ == 1 ? O_APPEND : O_TRUNC);
  int fd = ::open(file_.native().c_str(), flags, 0600);
  if (fd < 0)
    return;
  out_ = ::fdopen(fd, mode_ == 1 ? "a" : "w");
  if (!out_)
    ::close(fd);
}

void FileLogger::write(int level, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!out_)
    return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(out_, "%s [%d] %s", stamp, level, message.c_str());
  std::fflush(out_);
}

}  // namespace WKit::Services
