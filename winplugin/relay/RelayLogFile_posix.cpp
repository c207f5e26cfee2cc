// Appends the bus's log lines to their file on Linux.
#include "RelayLogFile.h"

#include <fcntl.h>
#include <unistd.h>

std::tm RelayLogFile::utcTime(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  return utc;
}

void RelayLogFile::append(const std::string& text) const {
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return;
  // O_APPEND keeps lines of concurrent writers whole as long as each goes in one write.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}
