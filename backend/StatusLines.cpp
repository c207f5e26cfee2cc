// Writes one status line for cupsd in a single write.
#include "StatusLines.h"

#include <unistd.h>
#include <cerrno>
#include <string>

namespace nbp {

void StatusLines::line(std::string_view text) const {
  std::string buffer;
  buffer.reserve(text.size() + 1);
  // One status line must stay one line: a line break inside a value is shown escaped, so a value
  // cannot pose as a message of its own ("STATE: ...") for cupsd.
  for (char c : text) {
    if (c == '\n')
      buffer += "\\n";
    else if (c == '\r')
      buffer += "\\r";
    else
      buffer.push_back(c);
  }
  buffer.push_back('\n');

  std::string_view rest = buffer;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // nobody is listening any more; the job itself goes on
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace nbp
