// The framework's file log: time-stamped lines, written once enabled.
#pragma once

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "wkit/Path.h"
#include "wkit/RefCount.h"

namespace WKit::Services {

// Appends time-stamped lines to a file (FileLogger.cpp; opening it and the local time in a file
// per platform beside it). Lines are written only once the logger is enabled; a file
// that cannot be opened swallows the lines.
class FileLogger : public RefCount {
 public:
  // mode 1 appends to an existing file; 0 starts it anew.
  FileLogger(const Path& file, int mode);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void enable();
  // The message is written as given after "YYYY-MM-DD hh:mm:ss [level] ".
  void write(int level, const std::string& message);
  const Path& file() const { return file_; }

 private:
  // These two have a file per platform: the file opened for mode (nullptr when it cannot be),
  // and the local time.
  static std::FILE* open(const Path& file, int mode);
  static std::tm localTime(std::time_t when);

  Path file_;
  int mode_;
  std::FILE* out_ = nullptr;
  bool enabled_ = false;
  std::mutex mutex_;
};

}  // namespace WKit::Services
