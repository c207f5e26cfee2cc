// Reads nbp's job options and the administrator's upload limits and failure policy.
#include "NbpOptions.h"

#include "StatusLines.h"

#include <cups/cups.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace nbp {

namespace {

// Turns the CUPS option string and three environment variables into small settings structs. The
// option string becomes an array allocated by CUPS, which this holder frees once the wanted values
// are copied out. Environment settings start from the struct's defaults; an unset or empty
// variable keeps them silently, and a value that is not understood keeps them with a warning.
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
  // from_chars stops at the first character that is no digit, so "2s" gives 2 with stop at the s
  // and fails the test against end. A number too big for long sets error instead of wrapping.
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

FailurePolicy FailurePolicy::fromEnvironment(const StatusLines& status) {
  FailurePolicy policy;
  const char* text = std::getenv(kPauseOnFailureVariable);
  if (text == nullptr || *text == '\0')
    return policy;
  for (const char* word : {"yes", "true", "on", "1"})
    if (::strcasecmp(text, word) == 0)
      policy.pauseQueue = true;
  // Kept apart from the choice itself: "no" and "sometimes" both leave pauseQueue false, but only
  // the second earns the warning.
  bool known = policy.pauseQueue;
  for (const char* word : {"no", "false", "off", "0"})
    if (::strcasecmp(text, word) == 0)
      known = true;
  if (!known)
    status.line(std::string("WARN: ") + kPauseOnFailureVariable +
                " is neither Yes nor No, the queue is not stopped");
  return policy;
}

NbpOptions NbpOptions::fromOptionString(const char* optionString) {
  ParsedOptions parsed;
  if (optionString != nullptr)
    parsed.count = cupsParseOptions(optionString, 0, &parsed.options);
  // The values are copied into strings before parsed frees the array they point into.
  return NbpOptions{parsed.value(kUploadTargetOption), parsed.value(kUploadMethodOption)};
}

}  // namespace nbp
