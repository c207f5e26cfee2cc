// The bus's log file: appended lines that cannot forge others, and failures that never stop work.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Appends lines to a log file (made 0600 when new). A line's control bytes become spaces so that
// nothing written can pose as a line of its own. Failures to write are ignored: a log must never
// stop the work it records.
class RelayLogFile {
 public:
  explicit RelayLogFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }
  // Each line gets the present UTC time and the level word in front.
  void write(std::string_view level, std::string_view line) const;
  // Each platform has its own file for these two (RelayLogFile_posix.cpp, RelayLogFile_win.cpp).
  static std::tm utcTime(std::time_t when);

 private:
  void append(const std::string& text) const;  // one whole line, in one write

  std::string path_;
};
