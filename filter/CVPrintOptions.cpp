// Builds psfilter's job settings from the PPD's marked choices and the CUPS option string.
#include "CVPrintOptions.h"

#include <cups/cups.h>

#include <cstdlib>

namespace {

// Builds one map of typed settings in layers, where a later layer overwrites an earlier one. The
// constructor parses the option string, opens the PPD with its defaults marked, marks the job's
// options on top, copies the marked choices into the map and finally stores the parsed options
// themselves. After that the map and the PPD's marks are separate: the setters change the map
// alone, so a caller that needs both to agree must also mark the PPD. pageSize uses both, taking
// the name from the map and the dimensions from the PPD.
constexpr std::string_view kIntegerMarker = "..n.";
constexpr std::string_view kBooleanMarker = "..b.";

// Owns the array that cupsParseOptions allocates and frees it however the constructor is left.
// Names and values point into that array, so whatever goes into the map has to be copied out of it
// first.
struct ParsedOptions {
  int count = 0;
  cups_option_t* options = nullptr;
  ParsedOptions() = default;
  ParsedOptions(const ParsedOptions&) = delete;
  ParsedOptions& operator=(const ParsedOptions&) = delete;
  ~ParsedOptions() { cupsFreeOptions(count, options); }
};

}  // namespace

void CVPrintOptions::PPDCloser::operator()(ppd_file_t* ppd) const {
  if (ppd != nullptr) {
    ppdClose(ppd);
  }
}

std::shared_ptr<CVPrintOptions> CVPrintOptions::initWithString(std::string_view optionString) {
  return std::make_shared<CVPrintOptions>(optionString);
}

CVPrintOptions::CVPrintOptions(std::string_view optionString) {
  ParsedOptions parsed;
  // A string_view need not end in a null byte, which cupsParseOptions requires.
  const std::string text(optionString);
  parsed.count = cupsParseOptions(text.c_str(), 0, &parsed.options);

  // The defaults must be marked before the job's options, or they would replace the job's choices.
  // Without a PPD, cupsMarkOptions does nothing and the settings come from the option string
  // alone.
  loadPPD();
  cupsMarkOptions(_ppd.get(), parsed.count, parsed.options);

  if (_ppd) {
    // Top-level groups only; options in subgroups are not part of the job's settings.
    for (int g = 0; g < _ppd->num_groups; ++g) {
      const ppd_group_t& group = _ppd->groups[g];
      for (int o = 0; o < group.num_options; ++o) {
        const ppd_option_t& option = group.options[o];
        for (int c = 0; c < option.num_choices; ++c) {
          // Where an option has several marked choices, the last one stays in the map.
          if (option.choices[c].marked) {
            _options.insert_or_assign(option.keyword,
                                      CVOptionValue::text(option.choices[c].choice));
          }
        }
      }
    }
  }

  // Stored after the marked choices, so the job's own value wins even where the PPD has no such
  // choice.
  for (int i = 0; i < parsed.count; ++i) {
    const std::string_view name = parsed.options[i].name;
    std::string value = parsed.options[i].value != nullptr ? parsed.options[i].value : "";
    // CUPS parses a bare name as "true" and a bare name with "no" in front as "false".
    // Capitalising them matches the PPD keywords, and exact comparisons with "True" elsewhere
    // depend on it.
    if (value == "true") {
      value = "True";
    } else if (value == "false") {
      value = "False";
    }
    // The suffix picks the kind and is cut from the key: "Copies..n.=2" is stored under "Copies"
    // as an integer.
    if (name.ends_with(kIntegerMarker)) {
      _options.insert_or_assign(std::string(name.substr(0, name.size() - kIntegerMarker.size())),
                                CVOptionValue::integer(CVIntegerValueOfText(value)));
    } else if (name.ends_with(kBooleanMarker)) {
      _options.insert_or_assign(std::string(name.substr(0, name.size() - kBooleanMarker.size())),
                                CVOptionValue::boolean(CVBooleanValueOfText(value)));
    } else {
      _options.insert_or_assign(std::string(name), CVOptionValue::text(std::move(value)));
    }
  }
}

void CVPrintOptions::loadPPD() {
  const char* path = std::getenv("PPD");
  if (path == nullptr) {
    return;
  }
  // A file that cannot be opened leaves _ppd null, the same state as having no PPD variable.
  _ppd.reset(ppdOpenFile(path));
  if (_ppd) {
    ppdMarkDefaults(_ppd.get());
  }
}

void CVPrintOptions::setValueForKey(std::optional<CVOptionValue> value, std::string_view key) {
  if (!value) {
    if (auto it = _options.find(key); it != _options.end()) {
      _options.erase(it);
    }
    return;
  }
  _options.insert_or_assign(std::string(key), std::move(*value));
}

void CVPrintOptions::setDefaultValueForKey(std::optional<CVOptionValue> value,
                                           std::string_view key) {
  if (!value || _options.find(key) != _options.end()) {
    return;
  }
  _options.emplace(std::string(key), std::move(*value));
}

std::optional<CVOptionValue> CVPrintOptions::valueForKey(std::string_view key) const {
  if (auto it = _options.find(key); it != _options.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<CVOptionValue> CVPrintOptions::valueForKeyWithDefault(
    std::string_view key, std::optional<CVOptionValue> defaultValue) const {
  if (auto value = valueForKey(key)) {
    return value;
  }
  return defaultValue;
}

bool CVPrintOptions::valueForKeyIsEqualToNumber(std::string_view key, std::int64_t number) const {
  auto it = _options.find(key);
  if (it == _options.end()) {
    return false;
  }
  if (const auto* integer = it->second.integerValue()) {
    return *integer == number;
  }
  if (const auto* boolean = it->second.booleanValue()) {
    return (*boolean ? 1 : 0) == number;
  }
  return false;
}

bool CVPrintOptions::valueForKeyIsEqualToString(std::string_view key, std::string_view text) const {
  return valueForKeyIsEqualToStringOptions(key, text, 0);
}

bool CVPrintOptions::valueForKeyIsEqualToStringOptions(std::string_view key, std::string_view text,
                                                       CVStringCompareOptions options) const {
  auto it = _options.find(key);
  if (it == _options.end()) {
    return false;
  }
  // Integer and boolean entries give no text here, so a boolean true does not equal "True".
  const auto* value = it->second.textValue();
  return value != nullptr && CVStringsAreEqual(*value, text, options);
}

CVPageSize CVPrintOptions::pageSize() const {
  auto it = _options.find("PageSize");
  if (_ppd && it != _options.end()) {
    if (const auto* name = it->second.textValue()) {
      if (const ppd_size_t* size = ppdPageSize(_ppd.get(), name->c_str())) {
        return {static_cast<double>(size->width), static_cast<double>(size->length)};
      }
    }
  }
  // Reached without a PPD, without a PageSize entry, with an entry that is not text, or with a
  // name the PPD does not know.
  return {842.0, 596.0};
}
