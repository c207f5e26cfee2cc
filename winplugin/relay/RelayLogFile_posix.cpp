// Appends time-stamped lines to the bus's log file on Linux.
#include "RelayLogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace {

std::string timeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  return std::string(text, length) + fraction;
}

}  // namespace

void RelayLogFile::write(std::string_view level, std::string_view line) const {
  std::string text = timeStamp();
  text += ' ';
  text += level;
  text += ' ';
  for (char c : line)
    text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  text += '\n';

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
