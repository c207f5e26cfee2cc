// The DSSC header rules: each PJL line of the PPD's header rewritten from the job's options.
#include "CVDSSCRules.h"

#include "CVFormat.h"
#include "CVICCProfile.h"

#include <algorithm>
#include <string_view>

namespace {

// Edits a PJL header one line at a time. handlePJL looks at the handler's current line and takes
// at most one branch, which replaces or removes that line or puts others around it through the
// CVPJLHandler. The helpers read the job through Options, where value() gives text ready for a
// line while the isText calls only compare the option as stored. Nothing is remembered between
// lines, so each one is judged by itself. CVDSSCRuleForPrintJob packs the job and handlePJL into
// one callable rule.
constexpr std::string_view kDepartmentCode = "com.corvana.pde.print-mode-nbx.departmentCode";
constexpr std::string_view kPrivatePassword = "com.corvana.pde.print-mode-nbx.privatePassword";
constexpr std::string_view kColorProfile = "com.corvana.pde.k4.color-profile";
constexpr std::string_view kAdvancedMode = "com.corvana.pde.advancedcolorsettings.mode";
constexpr std::string_view kCustomizedRGBProfile =
    "com.corvana.pde.advancedcolorsettings.customized-rgb-profile";
constexpr std::string_view kUserName = "com.corvana.username";
constexpr std::string_view kDomainName = "com.corvana.domainname";
constexpr std::string_view kCopies = "com.corvana.copies";
constexpr std::string_view kBoxNumber = "com.corvana.pde.e-vault.boxNumber";
constexpr std::string_view kBoxName = "com.corvana.pde.e-vault.boxName";
constexpr std::string_view kBoxPassword = "com.corvana.pde.e-vault.boxPassword";
constexpr std::string_view kBoxPasswordEx = "com.corvana.pde.e-vault.boxPasswordEx";
constexpr std::string_view kBoxFolder = "com.corvana.pde.e-vault.boxFolder";

struct ProfileLine {
  std::string_view format;
  std::string_view option;
};
// colorProfiles walks this table in order and skips a row whose option has no value, so a new
// profile line needs only a new row here.
constexpr ProfileLine kStandardProfileLines[] = {
    {"RGB PROFILE=%@", "com.corvana.pde.advancedcolorsettings.rgb-source"},
    {"CMYK PROFILE=%@", "com.corvana.pde.advancedcolorsettings.cmyk-source"},
    {"OUTPUT PROFILE=%@", "com.corvana.pde.advancedcolorsettings.cmyk-dest"},
    {"USE PROFILE=%@", "com.corvana.pde.advancedcolorsettings.device-color-only"},
    {"RENDERING INTENT=%@", "com.corvana.pde.advancedcolorsettings.rendering-intent"},
};

// Reads through the job's options, with none when the job has no options object.
class Options {
 public:
  // Keeps just the pointer, so the options object must outlive this reader.
  explicit Options(const CVPrintOptions* options) : _options(options) {}

  // Values that go into a line: control bytes are gone.
  std::optional<CVOptionValue> value(std::string_view key) const {
    return _options ? CVValueForPJLLine(_options->valueForKey(key)) : std::nullopt;
  }
  bool isText(std::string_view key, std::string_view text) const {
    return _options && _options->valueForKeyIsEqualToString(key, text);
  }
  bool isTextIgnoringCase(std::string_view key, std::string_view text) const {
    return _options &&
           _options->valueForKeyIsEqualToStringOptions(key, text, CVCaseInsensitiveSearch);
  }

 private:
  const CVPrintOptions* _options;
};

// For the handler calls that take a whole line: the "@PJL" prefix is already in the format and the
// line end is added here.
std::string plainLine(std::string_view format, const std::optional<CVOptionValue>& value) {
  return CVFormat(format, value) + "\r\n";
}

// Without a code the header's ACCESSCODE line is taken out, so the PPD's own value does not reach
// the printer.
void departmentCode(const Options& options, CVPJLHandler& handler) {
  if (auto code = options.value(kDepartmentCode)) {
    handler.replaceCurrentLineWithDSSCLineWithFormat("ACCESSCODE=%@", code);
  } else {
    handler.removeCurrentLine();
  }
}

// The two modes exclude each other. "Standard" adds one line for each source, destination or
// intent option that is set, possibly none. Every other mode, a missing one included, adds exactly
// one EXTRADOCUMENTTYPE line, which reads DEFAULT when no customized profile is named.
void colorProfiles(const Options& options, CVPJLHandler& handler) {
  if (options.isText(kAdvancedMode, "Standard")) {
    for (const auto& line : kStandardProfileLines) {
      if (auto value = options.value(line.option)) {
        handler.addDSSCLineAfterCurrentLineWithFormat(line.format, value);
      }
    }
    return;
  }
  auto profile = options.value(kCustomizedRGBProfile);
  handler.addDSSCLineAfterCurrentLineWithFormat(
      "EXTRADOCUMENTTYPE=%@",
      profile ? std::move(profile) : std::optional(CVOptionValue::text("DEFAULT")));
}

void userDomainAndPrintMode(const Options& options, CVPJLHandler& handler) {
  handler.insertDSSCLineBeforeCurrentLineWithFormat("USERLOGIN=%@", options.value(kUserName));
  if (auto domain = options.value(kDomainName)) {
    handler.insertDSSCLineBeforeCurrentLineWithFormat("DOMAINNAME=%@", domain);
  }

  // Private print is tested first and returns even when there is no password, so a job that also
  // asks for the document box gets no BOX lines.
  if (options.isText("PrintMode", "Private")) {
    if (auto password = options.value(kPrivatePassword)) {
      handler.addDSSCLineAfterCurrentLineWithFormat("PRIVPRINT=%@", password);
    }
    return;
  }
  if (!options.isTextIgnoringCase("StoreToEVault", "true")) {
    return;
  }
  const auto boxNumber = options.value(kBoxNumber);
  const auto boxName = options.value(kBoxName);
  const auto boxPassword = options.value(kBoxPassword);
  const auto boxPasswordEx = options.value(kBoxPasswordEx);
  const auto boxFolder = options.value(kBoxFolder);
  handler.insertLineBeforeCurrentLine("@PJL COMMENT DSSC BOX BOX=1\r\n");
  handler.insertLineBeforeCurrentLine(plainLine("@PJL COMMENT DSSC BOX BOXNO=%@", boxNumber));
  handler.insertLineBeforeCurrentLine(plainLine("@PJL COMMENT DSSC BOX BOXNAME=%@", boxName));
  handler.insertLineBeforeCurrentLine(plainLine("@PJL COMMENT DSSC BOX BOXFOLDER=%@", boxFolder));
  // At most one password line is written, and the plain option wins when both are set.
  if (boxPassword) {
    handler.insertLineBeforeCurrentLine(
        plainLine("@PJL COMMENT DSSC BOX BOXPASSWORD=%@", boxPassword));
  } else if (boxPasswordEx) {
    handler.insertLineBeforeCurrentLine(
        plainLine("@PJL COMMENT DSSC BOX BOXPASSWORDEX=%@", boxPasswordEx));
  }
  // Only "False" rewrites the current PRINTMODE line to BOX. With another value or none, the line
  // stays as the PPD wrote it and the box lines are simply added before it.
  if (options.isText("PrintAsWell", "False")) {
    handler.replaceCurrentLineWithDSSCLineWithFormat("PRINTMODE=BOX");
  }
}

// A job without a copies option still gets an explicit count of 1.
void copies(const Options& options, CVPJLHandler& handler) {
  auto count = options.value(kCopies);
  handler.addLineAfterCurrentLine(plainLine(
      "@PJL SET COPIES = %@", count ? std::move(count) : std::optional(CVOptionValue::text("1"))));
}

}  // namespace

std::optional<CVOptionValue> CVValueForPJLLine(std::optional<CVOptionValue> value) {
  if (!value || !value->isText()) {
    return value;
  }
  std::string text = *value->textValue();
  std::erase_if(text, [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as -61, below
    // 0x20, and accented letters would be lost. With it, "AB\r\nCD" becomes "ABCD" and bytes from
    // 0x80 up stay.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  return CVOptionValue::text(std::move(text));
}

// Works by elimination: each test that fails returns 0, so missing options, a profile location
// that is not text, an unreadable URL and a profile that cannot be opened all count as no device
// colour.
int CVDeviceColorFlag(const CVPrintOptions* options) {
  if (options == nullptr ||
      options->valueForKeyIsEqualToString("AP_ColorMatchingMode", "AP_VendorColorMatching") ||
      options->valueForKeyIsEqualToNumber("com.apple.print.PrintSettings.PMColorMatchingMode", 0)) {
    return 0;
  }
  const auto location = options->valueForKey(kColorProfile);
  if (!location || !location->isText()) {
    return 0;
  }
  const auto url = CVFileURL::fileURLWithString(*location->textValue());
  if (!url) {
    return 0;
  }
  const CVICCProfileHandle profile(CVICCProfileCreateWithContentsOfURL(nullptr, *url));
  if (!profile) {
    return 0;
  }
  const std::string model = CVICCProfileCopyModel(profile.get());
  const auto description = CVICCProfileCopyDescription(profile.get());
  // Model and description must both match exactly, so a profile that merely resembles sRGB gives
  // 0.
  return model == "sRGB" && description == "sRGB IEC61966-2.1" ? 1 : 0;
}

// The DSSC branches test the handler's parsed command, and the raw line is consulted only when
// there is none. A line that matches no branch passes through unchanged.
void handlePJL(const CVPrintJob& printJob, CVPJLHandler& handler, const std::string& line) {
  const Options options(printJob.printOptions().get());
  const auto command = handler.DSSCCommand();
  if (command && command->starts_with("ACCESSCODE=")) {
    departmentCode(options, handler);
  } else if (command && command->starts_with("COLLATE=")) {
    // Passed as a value: a plain int here trips a false maybe-uninitialized warning in GCC 12's
    // sanitizer build.
    handler.insertDSSCLineBeforeCurrentLineWithFormat(
        "FORCE_DEVICECOLOR=%d",
        CVOptionValue::integer(CVDeviceColorFlag(printJob.printOptions().get())));
  } else if (command && command->starts_with("DOCUMENTTYPE=ADVANCED")) {
    colorProfiles(options, handler);
  } else if (command && command->starts_with("PRINTMODE=")) {
    userDomainAndPrintMode(options, handler);
  } else if (!command && line.starts_with("@PJL JOB NAME")) {
    copies(options, handler);
  }
}

// The lambda shares ownership of the job, so the job lives as long as the rule does. The pointer
// is dereferenced at each line and must not be null.
CVPJLRule CVDSSCRuleForPrintJob(std::shared_ptr<CVPrintJob> printJob) {
  return [job = std::move(printJob)](CVPJLHandler& handler, const std::string& line) {
    handlePJL(*job, handler, line);
  };
}
