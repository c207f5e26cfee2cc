// nbp's status lines to cupsd (INFO, WARN, ERROR), each written whole.
#pragma once

#include <string_view>

namespace nbp {

// Writes the backend's status lines for cupsd, one write(2) per line so that lines from
// different places never interleave inside a line.
class StatusLines {
 public:
  explicit StatusLines(int fd) : fd_(fd) {}

  void line(std::string_view text) const;

 private:
  int fd_;
};

}  // namespace nbp
