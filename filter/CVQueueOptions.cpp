// The PPD's custom options arrive as "Custom.value" or "{Param=value ...}" (or "None" from a dialog
// left empty); libcups knows each parameter's type and limits, and we check the value against them
// before it reaches a DSSC line.
#include "CVQueueOptions.h"

#include "CVFileUtilities.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Translates a job's queue options into the filter's own settings by way of one table. Each table
// option that the PPD has is looked up in the job, matched against its fixed choices, and
// otherwise taken apart as a custom value and checked against the PPD's limits; a value that fails
// costs the job only that option. The account and the job password come afterwards, because both
// give way to settings already present, including those the table has just filled in. Only the job
// password can stop the job.
constexpr std::string_view kDepartmentCode = "com.corvana.pde.print-mode-nbx.departmentCode";
// Used by the table and by applyJobPassword, which takes a value under this key as a sign that the
// job already has its private password; both must keep using the same key.
constexpr std::string_view kPrivatePassword = "com.corvana.pde.print-mode-nbx.privatePassword";

// A choice that stands for settings: each pair is a "com.corvana.pde." name and its value.
using Settings = std::vector<std::pair<std::string_view, std::string_view>>;
// The views point at string literals in the table, which live as long as the program; a view of a
// temporary string here would dangle.
struct Choice {
  std::string_view name;
  // Empty when the choice is valid but asks for nothing, such as "None": the option is then
  // accepted without a warning and sets no key.
  Settings settings;
};

// One PPD option: its fixed choices, and for a custom value the setting each parameter gives.
struct QueueOption {
  // Must equal the PPD's option keyword, since it serves both to find the option in the PPD and to
  // read its value from the job.
  std::string_view keyword;
  std::vector<Choice> choices;
  // Pairs of the PPD's custom parameter name and the key it fills. When empty, only the fixed
  // choices are accepted, even if the PPD offers a custom value.
  std::vector<std::pair<std::string_view, std::string_view>> customParameters;
};

const std::vector<QueueOption>& queueOptions() {
  // Built once, on the first call, and only read afterwards, so references to it stay good for the
  // whole run.
  static const std::vector<QueueOption> options = {
      {"WatermarkText", {{"None", {}}}, {{"Text", "com.corvana.pde.watermark.text"}}},
      {"WatermarkFont",
       {{"Helvetica", {{"com.corvana.pde.watermark.font", "Helvetica"}}},
        {"Helvetica-Bold", {{"com.corvana.pde.watermark.font", "Helvetica-Bold"}}},
        {"Times-Roman", {{"com.corvana.pde.watermark.font", "Times-Roman"}}},
        {"Times-Bold", {{"com.corvana.pde.watermark.font", "Times-Bold"}}},
        {"Courier", {{"com.corvana.pde.watermark.font", "Courier"}}},
        {"Courier-Bold", {{"com.corvana.pde.watermark.font", "Courier-Bold"}}}},
       {}},
      {"WatermarkSize",
       {{"24", {{"com.corvana.pde.watermark.size", "24"}}},
        {"36", {{"com.corvana.pde.watermark.size", "36"}}},
        {"48", {{"com.corvana.pde.watermark.size", "48"}}},
        {"72", {{"com.corvana.pde.watermark.size", "72"}}},
        {"96", {{"com.corvana.pde.watermark.size", "96"}}}},
       {{"Points", "com.corvana.pde.watermark.size"}}},
      {"WatermarkColor",
       {{"Black", {{"com.corvana.pde.watermark.color", "0,0,0"}}},
        {"Gray", {{"com.corvana.pde.watermark.color", "128,128,128"}}},
        {"Red", {{"com.corvana.pde.watermark.color", "255,0,0"}}},
        {"Green", {{"com.corvana.pde.watermark.color", "0,128,0"}}},
        {"Blue", {{"com.corvana.pde.watermark.color", "0,0,255"}}}},
       {}},
      {"WatermarkAngle",
       {{"0", {{"com.corvana.pde.watermark.angle", "0"}}},
        {"30", {{"com.corvana.pde.watermark.angle", "30"}}},
        {"45", {{"com.corvana.pde.watermark.angle", "45"}}},
        {"60", {{"com.corvana.pde.watermark.angle", "60"}}},
        {"90", {{"com.corvana.pde.watermark.angle", "90"}}}},
       {{"Degrees", "com.corvana.pde.watermark.angle"}}},
      {"WatermarkAcross",
       {{"Left", {{"com.corvana.pde.watermark.x", "15"}}},
        {"Center", {{"com.corvana.pde.watermark.x", "50"}}},
        {"Right", {{"com.corvana.pde.watermark.x", "85"}}}},
       {{"Percent", "com.corvana.pde.watermark.x"}}},
      {"WatermarkUp",
       {{"Bottom", {{"com.corvana.pde.watermark.y", "15"}}},
        {"Center", {{"com.corvana.pde.watermark.y", "50"}}},
        {"Top", {{"com.corvana.pde.watermark.y", "85"}}}},
       {{"Percent", "com.corvana.pde.watermark.y"}}},
      {"WatermarkLayer",
       {{"Above", {{"com.corvana.pde.watermark.ordering", "0"}}},
        {"Below", {{"com.corvana.pde.watermark.ordering", "1"}}}},
       {}},
      {"DepartmentCode", {{"None", {}}}, {{"Code", kDepartmentCode}}},
      {"PrivatePassword", {{"None", {}}}, {{"Password", kPrivatePassword}}},
      {"BoxNumber", {{"None", {}}}, {{"Number", "com.corvana.pde.e-vault.boxNumber"}}},
      {"BoxName", {{"None", {}}}, {{"Name", "com.corvana.pde.e-vault.boxName"}}},
      {"BoxFolder", {{"None", {}}}, {{"Folder", "com.corvana.pde.e-vault.boxFolder"}}},
      {"BoxPassword", {{"None", {}}}, {{"Password", "com.corvana.pde.e-vault.boxPassword"}}},
      {"BoxExtendedPassword",
       {{"None", {}}},
       {{"Password", "com.corvana.pde.e-vault.boxPasswordEx"}}},
      {"ColorMatching",
       {{"Printer", {}},
        {"Standard", {{"com.corvana.pde.advancedcolorsettings.mode", "Standard"}}}},
       {}},
      {"RGBSourceProfile",
       {{"None", {}}},
       {{"Name", "com.corvana.pde.advancedcolorsettings.rgb-source"}}},
      {"CMYKSourceProfile",
       {{"None", {}}},
       {{"Name", "com.corvana.pde.advancedcolorsettings.cmyk-source"}}},
      {"OutputProfile",
       {{"None", {}}},
       {{"Name", "com.corvana.pde.advancedcolorsettings.cmyk-dest"}}},
      {"DeviceColorOnly",
       {{"None", {}},
        {"On", {{"com.corvana.pde.advancedcolorsettings.device-color-only", "On"}}},
        {"Off", {{"com.corvana.pde.advancedcolorsettings.device-color-only", "Off"}}}},
       {}},
      {"RenderingIntent",
       {{"None", {}},
        {"Perceptual", {{"com.corvana.pde.advancedcolorsettings.rendering-intent", "Perceptual"}}},
        {"Saturation", {{"com.corvana.pde.advancedcolorsettings.rendering-intent", "Saturation"}}},
        {"RelativeColorimetric",
         {{"com.corvana.pde.advancedcolorsettings.rendering-intent", "RelativeColorimetric"}}},
        {"AbsoluteColorimetric",
         {{"com.corvana.pde.advancedcolorsettings.rendering-intent", "AbsoluteColorimetric"}}}},
       {}},
      {"PrinterColorProfile",
       {{"None", {}}},
       {{"Name", "com.corvana.pde.advancedcolorsettings.customized-rgb-profile"}}},
      {"ColorProfileFile", {{"None", {}}}, {{"URL", "com.corvana.pde.k4.color-profile"}}},
  };
  return options;
}

// Gives none both for a missing key and for a value that is not held as text, so callers treat the
// two alike.
std::optional<std::string> textOf(const CVPrintOptions& options, std::string_view key) {
  const auto value = options.valueForKey(key);
  if (!value || value->textValue() == nullptr) {
    return std::nullopt;
  }
  return *value->textValue();
}

bool hasControlCharacter(std::string_view text) {
  // The bytes must be read as unsigned: where char is signed, the UTF-8 bytes of letters outside
  // ASCII would be negative, fall below 0x20 and be refused.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// Accepts the text only if strtoll uses all of it: "12" gives 12, while "12a" stops at the "a" and
// gives none.
std::optional<long long> wholeInteger(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // strtoll reports overflow through errno but does not clear it on success, so an older error
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll skips leading spaces by itself, so " 12" would pass without the look at the first
  // character.
  if (errno != 0 || *end != '\0' || text.front() == ' ') {
    return std::nullopt;
  }
  return value;
}

std::optional<double> wholeReal(const std::string& text) {
  if (text.empty() || text.front() == ' ') {
    return std::nullopt;
  }
  // Dialogs write a decimal point whatever the locale; the filter runs in the C locale.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod reads "inf" and "nan" as numbers and turns an overflow such as "1e999" into infinity.
  // NaN has to stop here: it compares false with both limits, so the caller's range check would
  // let it through.
  if (*end != '\0' || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Why the value does not suit the parameter, or none when it does. Never quotes the value.
std::optional<std::string> problemWithParameter(const ppd_cparam_t& parameter,
                                                const std::string& value) {
  // Numbers are parsed only to be checked; settingsOf passes on the text as the job wrote it, so
  // "007" stays "007".
  switch (parameter.type) {
    case PPD_CUSTOM_INT: {
      const auto number = wholeInteger(value);
      // Both limits are inclusive: with 6 to 144, the values 6 and 144 pass and 145 does not. The
      // test for none comes first because the comparisons read the number.
      if (!number || *number < parameter.minimum.custom_int ||
          *number > parameter.maximum.custom_int) {
        return CVFormat("a whole number from %@ to %@ is expected",
                        static_cast<long long>(parameter.minimum.custom_int),
                        static_cast<long long>(parameter.maximum.custom_int));
      }
      return std::nullopt;
    }
    case PPD_CUSTOM_REAL: {
      const auto number = wholeReal(value);
      if (!number || *number < parameter.minimum.custom_real ||
          *number > parameter.maximum.custom_real) {
        return CVFormat("a number from %@ to %@ is expected",
                        static_cast<long long>(parameter.minimum.custom_real),
                        static_cast<long long>(parameter.maximum.custom_real));
      }
      return std::nullopt;
    }
    case PPD_CUSTOM_STRING:
    case PPD_CUSTOM_PASSWORD:
    case PPD_CUSTOM_PASSCODE: {
      // The limits share one layout for the three text kinds.
      const auto shortest = static_cast<long long>(parameter.minimum.custom_string);
      const auto longest = static_cast<long long>(parameter.maximum.custom_string);
      // Counts bytes, so a UTF-8 letter outside ASCII uses two or more of the allowed length.
      const auto length = static_cast<long long>(value.size());
      if (length < shortest || length > longest || hasControlCharacter(value)) {
        return CVFormat("%@ to %@ characters without line breaks are expected", shortest, longest);
      }
      // A passcode must meet this on top of the length limits. An empty one has no wrong
      // character, so only the minimum length can refuse it.
      if (parameter.type == PPD_CUSTOM_PASSCODE &&
          value.find_first_not_of("0123456789") != std::string::npos) {
        return std::string("digits are expected");
      }
      return std::nullopt;
    }
    default:
      // Reached for the other kinds a PPD can declare, such as points or curves; refusing them
      // keeps a value without a check from passing.
      return std::string("the PPD gives the value a kind the filter does not take");
  }
}

// The parameters of a custom value: "Custom.value" for a single one, "{Name=value ...}" for any.
std::optional<std::map<std::string, std::string>> customValues(const ppd_coption_t& custom,
                                                               const std::string& text) {
  std::map<std::string, std::string> values;
  if (text.starts_with("Custom.")) {
    // "Custom.value" names no parameter, so it is clear only when the option has exactly one. The
    // first parameter must be fetched before the next, as libcups keeps the position of the walk
    // in the option's own list.
    const ppd_cparam_t* only = ppdFirstCustomParam(const_cast<ppd_coption_t*>(&custom));
    if (only == nullptr || ppdNextCustomParam(const_cast<ppd_coption_t*>(&custom)) != nullptr) {
      return std::nullopt;
    }
    // "Custom." is 7 characters long, so "Custom.40" gives "40". A bare "Custom." gives an empty
    // value, which the parameter check then judges.
    values.emplace(only->name, text.substr(7));
    return values;
  }
  // The size test comes first so that front and back are not called on an empty string.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return std::nullopt;
  }
  cups_option_t* parsed = nullptr;
  // Without its braces "{Points=40}" is parsed as "Points=40". "{}" gives an empty map rather than
  // none, and settingsOf then reports the missing parameter.
  const int count = cupsParseOptions(text.substr(1, text.size() - 2).c_str(), 0, &parsed);
  for (int i = 0; i < count; ++i) {
    values.emplace(parsed[i].name, parsed[i].value != nullptr ? parsed[i].value : "");
  }
  // The map holds its own copies of names and values, so the parsed list can go before the return.
  cupsFreeOptions(count, parsed);
  return values;
}

// Callers pass a name and a reason but not the value, since passwords are among the options and
// would end up in the log.
void warn(std::string_view keyword, std::string_view why) {
  WriteLog("WARN: The print option %@ is left out: %@", keyword, why);
}

// The settings one PPD option gives, or none (with a WARN line) when its value does not suit it.
std::optional<std::vector<std::pair<std::string_view, std::string>>> settingsOf(
    ppd_file_t* ppd, const QueueOption& queueOption, const std::string& text) {
  std::vector<std::pair<std::string_view, std::string>> settings;
  // Fixed choices come first, so "36" for WatermarkSize is taken from the table and does not meet
  // the custom limits.
  for (const auto& choice : queueOption.choices) {
    if (text == choice.name) {
      for (const auto& [key, value] : choice.settings) {
        settings.emplace_back(key, std::string(value));
      }
      return settings;
    }
  }
  const std::string keyword(queueOption.keyword);
  ppd_coption_t* custom = ppdFindCustomOption(ppd, keyword.c_str());
  if (queueOption.customParameters.empty() || custom == nullptr) {
    warn(queueOption.keyword, "not one of the queue's choices");
    return std::nullopt;
  }
  const auto values = customValues(*custom, text);
  if (!values) {
    warn(queueOption.keyword, "not one of the queue's choices");
    return std::nullopt;
  }
  // Walks the table's parameters, not the job's, so each expected one is required. "Custom.40" for
  // WatermarkSize arrives as Points = 40 and, if the PPD's limits allow it, becomes
  // com.corvana.pde.watermark.size = 40.
  for (const auto& [parameterName, key] : queueOption.customParameters) {
    const ppd_cparam_t* parameter = ppdFindCustomParam(custom, std::string(parameterName).c_str());
    const auto given = values->find(std::string(parameterName));
    if (parameter == nullptr || given == values->end()) {
      warn(queueOption.keyword, CVFormat("its value %@ is missing", parameterName));
      return std::nullopt;
    }
    if (const auto problem = problemWithParameter(*parameter, given->second)) {
      warn(queueOption.keyword, *problem);
      return std::nullopt;
    }
    settings.emplace_back(key, given->second);
  }
  // Each expected parameter has been found by now, so a different count means extra names:
  // "{Points=40 Other=1}" has two values against one.
  if (values->size() != queueOption.customParameters.size()) {
    warn(queueOption.keyword, "it names a value the queue does not know");
    return std::nullopt;
  }
  return settings;
}

// One character of the PPD's example: "1" a digit, "A" a capital letter, "a" a small one, "." any
// printable character.
bool suitsExample(char kind, unsigned char c) {
  switch (kind) {
    case '1':
      return c >= '0' && c <= '9';
    case 'A':
      return c >= 'A' && c <= 'Z';
    case 'a':
      return c >= 'a' && c <= 'z';
    default:
      // Also covers any example character other than the three above. A space passes; bytes
      // outside ASCII fail here as they do for the other kinds.
      return c >= 0x20 && c < 0x7f;
  }
}

// A job password suits the printer when it matches the PPD's example character for character.
bool passwordSuitsPrinter(const std::string& password, const std::string& example) {
  // With the example "1111", "0427" suits, "427" fails on length and "04a7" on its third
  // character. Equal lengths also keep example[i] in range below.
  if (password.size() != example.size()) {
    return false;
  }
  for (std::size_t i = 0; i < password.size(); ++i) {
    if (!suitsExample(example[i], static_cast<unsigned char>(password[i]))) {
      return false;
    }
  }
  return true;
}

// For the log: "1111" gives "4 digits" and "11A1" gives "4 characters".
std::string describeExample(const std::string& example) {
  if (example.find_first_not_of('1') == std::string::npos) {
    return CVFormat("%@ digits", static_cast<unsigned long>(example.size()));
  }
  return CVFormat("%@ characters", static_cast<unsigned long>(example.size()));
}

// The IPP job password: a private job with that PIN, or a refusal when the printer cannot take it.
bool applyJobPassword(CVPrintOptions& options) {
  const auto password = textOf(options, "job-password");
  if (!password || password->empty()) {
    return true;
  }
  // A private password already set, by the job itself or through the PPD's PrivatePassword option,
  // wins; the job password is then neither checked nor used.
  if (options.valueForKey(kPrivatePassword)) {
    return true;
  }
  ppd_file_t* ppd = options.ppd();
  // Without a PPD both pointers stay null, which leads to the refusal below instead of a job
  // printed without its password.
  ppd_attr_t* example = ppd != nullptr ? ppdFindAttr(ppd, "cupsJobPassword", nullptr) : nullptr;
  ppd_option_t* printMode = ppd != nullptr ? ppdFindOption(ppd, "PrintMode") : nullptr;
  if (example == nullptr || example->value == nullptr || printMode == nullptr ||
      ppdFindChoice(printMode, "Private") == nullptr) {
    WriteLog(
        "ERROR: The job has a job password, but this queue cannot print privately; the job "
        "is not printed");
    return false;
  }
  // This is the last check, and all of them come before the first change, so a refusal here leaves
  // the options as they were.
  if (!passwordSuitsPrinter(*password, example->value)) {
    WriteLog(
        "ERROR: The job password does not suit the printer (%@ are expected); the job is not "
        "printed",
        describeExample(example->value));
    return false;
  }
  // The header's PRINTMODE line comes from the PPD's marked choice, the rules read the map.
  ppdMarkOption(ppd, "PrintMode", "Private");
  // Replaces a PrintMode the job chose; a mere default would leave that choice in place.
  options.setValueForKey(CVOptionValue::text("Private"), "PrintMode");
  options.setValueForKey(CVOptionValue::text(*password), kPrivatePassword);
  return true;
}

void applyAccount(CVPrintOptions& options) {
  // The order sets the priority: job-billing is used only when job-account-id is absent, empty or
  // refused, and the first usable one ends the search.
  for (const char* attribute : {"job-account-id", "job-billing"}) {
    const auto account = textOf(options, attribute);
    if (!account || account->empty()) {
      continue;
    }
    if (hasControlCharacter(*account)) {
      warn(attribute, "line breaks are not allowed");
      continue;
    }
    // Only a default, so a department code from the job or from the PPD's DepartmentCode option
    // stays.
    options.setDefaultValueForKey(CVOptionValue::text(*account), kDepartmentCode);
    return;
  }
}

}  // namespace

bool CVApplyQueueOptions(CVPrintOptions& options) {
  // Without a PPD the table is skipped, but the account and the job password are still handled.
  if (ppd_file_t* ppd = options.ppd()) {
    for (const auto& queueOption : queueOptions()) {
      // An option this queue does not have is passed over without a warning, even if the job sent
      // a value for it.
      if (ppdFindOption(ppd, std::string(queueOption.keyword).c_str()) == nullptr) {
        continue;
      }
      const auto text = textOf(options, queueOption.keyword);
      if (!text) {
        continue;
      }
      const auto settings = settingsOf(ppd, queueOption, *text);
      // settingsOf has already written the warning; the remaining options still apply.
      if (!settings) {
        continue;
      }
      // A setting the job gave by its own name wins.
      for (const auto& [key, value] : *settings) {
        options.setDefaultValueForKey(CVOptionValue::text(value), key);
      }
    }
  }
  applyAccount(options);
  return applyJobPassword(options);
}
