#include "NbpOptions.h"

#include <cups/cups.h>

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

}  // namespace

NbpOptions NbpOptions::fromOptionString(const char* optionString) {
  ParsedOptions parsed;
  if (optionString != nullptr)
    parsed.count = cupsParseOptions(optionString, 0, &parsed.options);
  return NbpOptions{parsed.value(kUploadTargetOption), parsed.value(kUploadMethodOption)};
}

}  // namespace nbp
