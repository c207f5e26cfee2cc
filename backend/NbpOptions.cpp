#include "NbpOptions.h"

#include "StatusLines.h"

#include <cups/cups.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace nbp {

namespace {

struct ParsedOptions {
  int count = 0;
  cups_option_t* options = nullptr;

  ParsedOptions() = default;
  ParsedOptions(const ParsedOptions&) = delete;
  ParsedOptions& operator=(const ParsedOptions&) = delete;
  ~ParsedOptions() { cupsFreeOptions(count, options); }

  std::optional<std::string> value(const char* name) const {
    const char* found = cupsGetOption(name, count, options);
    if (found == nullptr)
      return std::nullopt;
    return std::string(found);
  }
};

void readSeconds(const char* variable, long& seconds, const StatusLines& status) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0')
    return;
  long value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, value);
  if (error == std::errc() && stop == end && value >= 1 && value <= 86400) {
    seconds = value;
    return;
  }
  status.line(std::string("WARN: ") + variable +
              " is not a number of seconds from 1 to 86400, using " + std::to_string(seconds));
}

}  // namespace

UploadLimits UploadLimits::fromEnvironment(const StatusLines& status) {
  UploadLimits limits;
  readSeconds(kStallTimeoutVariable, limits.stallSeconds, status);
  readSeconds(kConnectTimeoutVariable, limits.connectSeconds, status);
  return limits;
}

NbpOptions NbpOptions::fromOptionString(const char* optionString) {
  ParsedOptions parsed;
  if (optionString != nullptr)
    parsed.count = cupsParseOptions(optionString, 0, &parsed.options);
  return NbpOptions{parsed.value(kUploadTargetOption), parsed.value(kUploadMethodOption)};
}

}  // namespace nbp
