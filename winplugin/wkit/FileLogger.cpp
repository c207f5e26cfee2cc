// The platform-free part of the framework's file log: the line and its time stamp.
#include "wkit/FileLogger.h"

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
  out_ = open(file_, mode_);
}

void FileLogger::write(int level, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!out_)
    return;
  const std::tm tm = localTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(out_, "%s [%d] %s", stamp, level, message.c_str());
  std::fflush(out_);
}

}  // namespace WKit::Services
