// The platform-free part of the bus's log file: the line, its time stamp and its cleaning.
#include "RelayLogFile.h"

#include <chrono>
#include <cstdio>

namespace {

// Builds each log line as one finished string, from time stamp, level and cleaned text, and hands
// it to the platform's append in a single call.
std::string timeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Seconds and fraction come from the same clock reading, so they cannot disagree; 7 ms becomes
  // ".007Z".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm utc = RelayLogFile::utcTime(seconds);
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
  // Without the cast, UTF-8 bytes from 0x80 up are negative where char is signed, and would turn
  // into spaces.
  for (char c : line)
    text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  text += '\n';
  append(text);
}
