// The DSSC header rules on a table of option strings, and on the example PPD's header.
#include "CVDSSCRules.h"
#include "CVFileUtilities.h"
#include "CVPrintOptions.h"
#include "PrinterStream.h"
#include "TestSupport.h"
#include "icc_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::writeIn;

using testsupport::contentsOf;

// Feeds PJL headers through the DSSC rules and compares the complete output. A table row supplies
// header lines, an option string and values set afterwards; the Rules fixture turns these into
// print options, and runRules walks the header through a print job on temporary files. Two further
// tests use the same runRules, one with a header emitted from the example PPD and one with a
// department code that contains a line break. The constants and small builders below spell out the
// lines, so that expected output reads as a sequence of named parts.
const std::string& kUEL = test_support::kUniversalExit;
// Comes out unchanged in front of the rewritten lines, so each expected text begins with it.
const std::string kStart = kUEL + "@PJL\n";
// Triggers the copies line, which is written directly behind it. The name and number match the
// arguments given to ppdEmitJCL in the example PPD test.
const std::string kJobName = "@PJL JOB NAME = \"report\" DISPLAY = \"7 alice report\"\n";
// Passes through as it is. The user the rules add is a line of its own, USERLOGIN, taken from the
// options.
const std::string kUserName = "@PJL SET USERNAME = \"alice\"\n";
// Ends the walk: this line is still written, but nothing that follows it.
const std::string kEnter = "@PJL ENTER LANGUAGE = POSTSCRIPT\n";

// These lines end in CR LF, while the job name, user name and ENTER lines end in LF alone. The
// comparison is byte for byte, so the difference matters.
std::string dssc(const std::string& command) {
  return "@PJL COMMENT DSSC PRINT " + command + "\r\n";
}
// Lines for storing a job in a box. Unlike DSSC PRINT lines they trigger nothing when they already
// stand in the header.
std::string box(const std::string& command) {
  return "@PJL COMMENT DSSC BOX " + command + "\r\n";
}
// Takes text, not a number, because the rules write the option's value as text even when it is not
// numeric.
std::string copies(const std::string& n) {
  return "@PJL SET COPIES = " + n + "\r\n";
}

// Replaced by a line with the department code, or dropped when there is none. Two such lines
// without a code therefore give empty output.
const std::string kAccess = dssc("ACCESSCODE=");
// FORCE_DEVICECOLOR is written in front of this line, with 1 or 0 depending on the colour matching
// options and the chosen profile.
const std::string kCollate = dssc("COLLATE=ON");
// The extra document type or, in Standard mode, the profile lines follow this one. A line with
// DOCUMENTTYPE=GENERAL gets nothing added.
const std::string kDocumentType = dssc("DOCUMENTTYPE=ADVANCED");
// The user and domain lines go in front, followed by the box lines if the job is to be stored.
// With storing on and PrintAsWell false, this line itself becomes PRINTMODE=BOX.
const std::string kPrintMode = dssc("PRINTMODE=NORMAL");
// Gets the user and domain in front like the normal mode, and a PRIVPRINT line behind it if a
// password is set. Box options are ignored here.
const std::string kPrivateMode = dssc("PRINTMODE=PRIVATE");
// What the example PPD's job-control options give with their defaults.
const std::string kHeader = kJobName + kUserName + kAccess + kCollate + kDocumentType + kPrintMode;

// What the rules write around the triggers for a job with only the filter's own defaults.
const std::string kUser = dssc("USERLOGIN=alice") + dssc("DOMAINNAME=example.org");

// Where a row's option string names the test's profiles.
struct Profiles {
  // Must stay the first member: the initialisers below write their files into it, and members are
  // initialised in the order of declaration.
  test_support::TempDir dir;
  // The reference profile, the one that can give FORCE_DEVICECOLOR=1. The next profiles each
  // change one thing about it, so a row that uses them shows which property was decisive.
  std::string sRGB =
      "file://" +
      writeIn(
          dir, "srgb.icc",
          iccfixtures::buildProfile(
              "sRGB", {{iccfixtures::kDesc, iccfixtures::textDescription("sRGB IEC61966-2.1")}}));
  // Same model, but a description without the "IEC61966-2.1" part: a partial match must not count.
  std::string otherDescription =
      "file://" +
      writeIn(dir, "other.icc",
              iccfixtures::buildProfile(
                  "sRGB", {{iccfixtures::kDesc, iccfixtures::textDescription("sRGB")}}));
  // The contents are those of the reference profile, but the location is a bare path with a space
  // instead of a file URL. A result of 0 is therefore due to the location alone.
  std::string sRGBPathWithSpace = writeIn(
      dir, "s rgb.icc",
      iccfixtures::buildProfile(
          "sRGB", {{iccfixtures::kDesc, iccfixtures::textDescription("sRGB IEC61966-2.1")}}));
  // Differs from the reference only in the case of the model's letters, srgb against sRGB, so the
  // comparison has to be exact.
  std::string otherModel =
      "file://" +
      writeIn(
          dir, "model.icc",
          iccfixtures::buildProfile(
              "srgb", {{iccfixtures::kDesc, iccfixtures::textDescription("sRGB IEC61966-2.1")}}));
};

std::string expand(std::string text, const Profiles& profiles) {
  const std::pair<std::string, std::string> names[] = {
      {"{sRGB}", profiles.sRGB},
      {"{otherDescription}", profiles.otherDescription},
      {"{otherModel}", profiles.otherModel},
      {"{sRGBPathWithSpace}", profiles.sRGBPathWithSpace},
      {"{dir}", profiles.dir.path().string()}};
  for (const auto& [name, value] : names) {
    // Searches from the start after each replacement, so a value must not contain its own
    // placeholder or the loop would not end. The closing brace keeps {sRGB} from matching inside
    // {sRGBPathWithSpace}.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// One row of the table. Option strings may hold placeholders for the profiles, which expand()
// fills in. The set values are applied last and reach the options without being parsed, so they
// can carry control bytes or no value at all.
struct RuleCase {
  const char* name;
  std::string header;   // the lines between the first bare "@PJL" line and ENTER LANGUAGE
  std::string options;  // the job's option string
  std::vector<std::pair<std::string, std::optional<CVOptionValue>>> set;  // set after the defaults
  std::string expected;  // what the rules write for those lines
};

// Lives in the namespace of RuleCase, where the test framework finds it by argument-dependent
// lookup; failures then show the row's name.
void PrintTo(const RuleCase& row, std::ostream* os) {
  *os << row.name;
}

class Rules : public ::testing::TestWithParam<RuleCase> {
 protected:
  // The framework builds a new fixture for each row, so each gets its own folder and files.
  Profiles profiles;
};

// Gives what the rules write for a header. The input must contain the whole PJL start, as the walk
// begins at the top of the file. The options are attached to the job before the rule is made from
// it.
std::string runRules(const std::string& header, const std::shared_ptr<CVPrintOptions>& options) {
  std::FILE* in = std::tmpfile();
  std::fwrite(header.data(), 1, header.size(), in);
  // Going from writing to reading on one stream needs a repositioning call, and the job has to
  // read from the first byte.
  std::rewind(in);
  std::FILE* out = std::tmpfile();
  // The flags differ because only the output is still needed afterwards: it is read and closed
  // below, while this function never closes the input.
  auto job = CVPrintJob::printJobWithFiles(in, true, out, false);
  job->setPrintOptions(options);
  CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(job, CVDSSCRuleForPrintJob(job));
  // Lets go of the job before the output is read, so that it no longer works on the stream that
  // contentsOf rewinds.
  job.reset();
  std::string written = contentsOf(out);
  std::fclose(out);
  return written;
}

TEST_P(Rules, RewriteTheHeader) {
  const auto& c = GetParam();
  // With PPD cleared, a variable from the surrounding environment cannot add a printer's options
  // to the row's own.
  testsupport::ScopedEnv noPPD("PPD", std::nullopt);
  auto options = CVPrintOptions::initWithString(expand(c.options, profiles));
  // As the filter entry does: the job's own values win.
  options->setDefaultValueForKey(CVOptionValue::text("alice"), "com.corvana.username");
  options->setDefaultValueForKey(CVOptionValue::text("example.org"), "com.corvana.domainname");
  // Runs after the defaults so that a row can override them. An empty optional takes the value
  // away: without a user the rules write USERLOGIN=(null), without a domain they leave the
  // DOMAINNAME line out.
  for (const auto& [key, value] : c.set) {
    options->setValueForKey(value, key);
  }
  // The PostScript line stands in for the document. It is absent from the expected output, which
  // shows that the walk stops at ENTER LANGUAGE.
  const std::string output = runRules(kStart + c.header + kEnter + "%!PS\n", options);
  EXPECT_EQ(output, kStart + c.expected + kEnter);
}

// Shortens the table rows. As it takes a C string, text ends at the first NUL byte; the row with a
// NUL inside the user name passes a std::string with an explicit length instead.
std::optional<CVOptionValue> text(const char* s) {
  return CVOptionValue::text(s);
}

// What follows the access code when no option is set. It shows where additions land: the colour
// line before COLLATE, the extra type after DOCUMENTTYPE, user and domain before PRINTMODE.
const std::string kDefaultTail = dssc("FORCE_DEVICECOLOR=0") + kCollate + kDocumentType +
                                 dssc("EXTRADOCUMENTTYPE=DEFAULT") + kUser + kPrintMode;

// Option names ending in "..n." carry a number, others text, and the rules tell them apart: colour
// matching mode 0 as a number turns device colour off, while the text "0" counts as no mode and
// the sRGB profile decides, giving 1. Text values match by case too: "standard" is not Standard,
// although StoreToEVault accepts true, True and TRUE. Control bytes are removed but other bytes
// stay, so 12, CR, LF, "@PJL FSDELETE" becomes a single line. The job name trigger compares only
// the start of a line, so "@PJL JOB NAMES" also gets copies.
INSTANTIATE_TEST_SUITE_P(
    Table, Rules,
    ::testing::Values(
        RuleCase{"headerWithoutDSSCLinesOnlyGetsCopies",
                 kJobName + kUserName,
                 "",
                 {},
                 kJobName + copies("1") + kUserName},
        RuleCase{"defaults", kHeader, "", {}, kJobName + copies("1") + kUserName + kDefaultTail},
        RuleCase{"departmentCodeFillsAccessCode",
                 kHeader,
                 "com.corvana.pde.print-mode-nbx.departmentCode=0815 com.corvana.copies=3",
                 {},
                 kJobName + copies("3") + kUserName + dssc("ACCESSCODE=0815") + kDefaultTail},
        RuleCase{"departmentCodeAsNumber",
                 kAccess,
                 "com.corvana.pde.print-mode-nbx.departmentCode..n.=42",
                 {},
                 dssc("ACCESSCODE=42")},
        RuleCase{"lineBreakInDepartmentCodeCannotStartACommand",
                 kAccess,
                 "",
                 {{"com.corvana.pde.print-mode-nbx.departmentCode", text("12\r\n@PJL FSDELETE")}},
                 dssc("ACCESSCODE=12@PJL FSDELETE")},
        RuleCase{"controlBytesDroppedFromEveryValue",
                 kJobName + kPrivateMode,
                 "PrintMode=Private",
                 {{"com.corvana.username", CVOptionValue::text(std::string("bo\x1b"
                                                                           "b\0\x7f\n",
                                                                           8))},
                  {"com.corvana.domainname", text("corp\f\t\v")},
                  {"com.corvana.pde.print-mode-nbx.privatePassword", text("12\r34")},
                  {"com.corvana.copies", text("2\n@PJL SET COPIES = 99")}},
                 kJobName + copies("2@PJL SET COPIES = 99") + dssc("USERLOGIN=bob") +
                     dssc("DOMAINNAME=corp") + kPrivateMode + dssc("PRIVPRINT=1234")},
        // Bytes that are not UTF-8 go into the line as they came; the line is never lost.
        RuleCase{"departmentCodeThatIsNotUTF8KeepsItsLine",
                 kAccess,
                 "",
                 {{"com.corvana.pde.print-mode-nbx.departmentCode", text("12\xff")}},
                 dssc("ACCESSCODE=12\xff")},
        RuleCase{"privatePasswordThatIsNotUTF8KeepsItsLine",
                 kPrivateMode,
                 "PrintMode=Private",
                 {{"com.corvana.pde.print-mode-nbx.privatePassword", text("9\xff\x01")}},
                 kUser + kPrivateMode + dssc("PRIVPRINT=9\xff")},
        // libcups cuts a long DISPLAY field at a byte limit, which can split a character.
        RuleCase{"jobNameCutInsideACharacterStillGetsCopies",
                 "@PJL JOB NAME = \"r\" DISPLAY = \"7 aaa\xC3\"\n" + kUserName,
                 "com.corvana.copies=3",
                 {},
                 "@PJL JOB NAME = \"r\" DISPLAY = \"7 aaa\xC3\"\n" + copies("3") + kUserName},
        RuleCase{"textBeyondASCIIIsKept",
                 kPrintMode,
                 "",
                 {{"com.corvana.username", text("Zo\xC3\xAB")}},
                 dssc("USERLOGIN=Zo\xC3\xAB") + dssc("DOMAINNAME=example.org") + kPrintMode},
        RuleCase{
            "vendorColorMatchingWinsOverTheSRGBProfile",
            kCollate,
            "AP_ColorMatchingMode=AP_VendorColorMatching com.corvana.pde.k4.color-profile={sRGB}",
            {},
            dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"sRGBProfileKeepsDeviceColour",
                 kCollate,
                 "com.apple.print.PrintSettings.PMColorMatchingMode..n.=1 "
                 "com.corvana.pde.k4.color-profile={sRGB}",
                 {},
                 dssc("FORCE_DEVICECOLOR=1") + kCollate},
        RuleCase{"colourMatchingModeNumberZero",
                 kCollate,
                 "com.apple.print.PrintSettings.PMColorMatchingMode..n.=0 "
                 "com.corvana.pde.k4.color-profile={sRGB}",
                 {},
                 dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"colourMatchingModeTextZeroIsNoNumber",
                 kCollate,
                 "com.apple.print.PrintSettings.PMColorMatchingMode=0 "
                 "com.corvana.pde.k4.color-profile={sRGB}",
                 {},
                 dssc("FORCE_DEVICECOLOR=1") + kCollate},
        RuleCase{"profileWithAnotherDescription",
                 kCollate,
                 "com.corvana.pde.k4.color-profile={otherDescription}",
                 {},
                 dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"profileWithAnotherModel",
                 kCollate,
                 "com.corvana.pde.k4.color-profile={otherModel}",
                 {},
                 dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"missingProfile",
                 kCollate,
                 "com.corvana.pde.k4.color-profile=file://{dir}/missing.icc",
                 {},
                 dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"profileLocationThatIsNoURL",
                 kCollate,
                 "com.apple.print.PrintSettings.PMColorMatchingMode..n.=1 "
                 "com.corvana.pde.k4.color-profile='{sRGBPathWithSpace}'",
                 {},
                 dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"profileLocationOfTheWrongKind",
                 kCollate,
                 "com.corvana.pde.k4.color-profile..n.=1",
                 {},
                 dssc("FORCE_DEVICECOLOR=0") + kCollate},
        RuleCase{"standardModeWithOnlyTheRenderingIntent",
                 kDocumentType,
                 "com.corvana.pde.advancedcolorsettings.mode=Standard "
                 "com.corvana.pde.advancedcolorsettings.rendering-intent=Perceptual",
                 {},
                 kDocumentType + dssc("RENDERING INTENT=Perceptual")},
        RuleCase{"standardModeWithEveryProfileInItsOrder",
                 kDocumentType,
                 "com.corvana.pde.advancedcolorsettings.rendering-intent=Saturation "
                 "com.corvana.pde.advancedcolorsettings.device-color-only=On "
                 "com.corvana.pde.advancedcolorsettings.cmyk-dest=Out "
                 "com.corvana.pde.advancedcolorsettings.cmyk-source=Coated "
                 "com.corvana.pde.advancedcolorsettings.rgb-source=Adobe "
                 "com.corvana.pde.advancedcolorsettings.mode=Standard",
                 {},
                 kDocumentType + dssc("RGB PROFILE=Adobe") + dssc("CMYK PROFILE=Coated") +
                     dssc("OUTPUT PROFILE=Out") + dssc("USE PROFILE=On") +
                     dssc("RENDERING INTENT=Saturation")},
        RuleCase{"standardModeWithoutProfilesAddsNothing",
                 kDocumentType,
                 "com.corvana.pde.advancedcolorsettings.mode=Standard",
                 {},
                 kDocumentType},
        RuleCase{"modeComparedWithItsCase",
                 kDocumentType,
                 "com.corvana.pde.advancedcolorsettings.mode=standard "
                 "com.corvana.pde.advancedcolorsettings.rendering-intent=Perceptual",
                 {},
                 kDocumentType + dssc("EXTRADOCUMENTTYPE=DEFAULT")},
        RuleCase{"customizedRGBProfile",
                 kDocumentType + dssc("DOCUMENTTYPE=GENERAL"),
                 "com.corvana.pde.advancedcolorsettings.customized-rgb-profile=Vivid",
                 {},
                 kDocumentType + dssc("EXTRADOCUMENTTYPE=Vivid") + dssc("DOCUMENTTYPE=GENERAL")},
        RuleCase{"privatePrintWinsOverTheBox",
                 kPrivateMode,
                 "PrintMode=Private StoreToEVault=true PrintAsWell=False "
                 "com.corvana.pde.print-mode-nbx.privatePassword=4711 "
                 "com.corvana.pde.e-vault.boxNumber=3",
                 {},
                 kUser + kPrivateMode + dssc("PRIVPRINT=4711")},
        RuleCase{"privatePrintWithoutPassword",
                 kPrivateMode,
                 "PrintMode=Private",
                 {},
                 kUser + kPrivateMode},
        RuleCase{"boxInCapitalsWithoutFolder",
                 kPrintMode,
                 "StoreToEVault=TRUE com.corvana.pde.e-vault.boxNumber..n.=7 "
                 "com.corvana.pde.e-vault.boxName=Scans",
                 {},
                 kUser + box("BOX=1") + box("BOXNO=7") + box("BOXNAME=Scans") +
                     box("BOXFOLDER=(null)") + kPrintMode},
        RuleCase{
            "boxWithBothPasswordsAndStoreOnly",
            kPrintMode,
            "StoreToEVault=true PrintAsWell=false com.corvana.pde.e-vault.boxNumber=7 "
            "com.corvana.pde.e-vault.boxName=Scans com.corvana.pde.e-vault.boxFolder=2026 "
            "com.corvana.pde.e-vault.boxPassword=1111 com.corvana.pde.e-vault.boxPasswordEx=2222",
            {},
            kUser + box("BOX=1") + box("BOXNO=7") + box("BOXNAME=Scans") + box("BOXFOLDER=2026") +
                box("BOXPASSWORD=1111") + dssc("PRINTMODE=BOX")},
        RuleCase{"boxWithOnlyTheLongPassword",
                 kPrintMode,
                 "StoreToEVault=True PrintAsWell=True com.corvana.pde.e-vault.boxPasswordEx=2222",
                 {},
                 kUser + box("BOX=1") + box("BOXNO=(null)") + box("BOXNAME=(null)") +
                     box("BOXFOLDER=(null)") + box("BOXPASSWORDEX=2222") + kPrintMode},
        RuleCase{"boxNotAskedFor",
                 kPrintMode,
                 "StoreToEVault=yes com.corvana.pde.e-vault.boxNumber=7",
                 {},
                 kUser + kPrintMode},
        RuleCase{"emptyDomainAndNoUser",
                 kPrintMode,
                 "",
                 {{"com.corvana.username", std::nullopt}, {"com.corvana.domainname", text("")}},
                 dssc("USERLOGIN=(null)") + dssc("DOMAINNAME=") + kPrintMode},
        RuleCase{"noDomain",
                 kPrintMode,
                 "",
                 {{"com.corvana.domainname", std::nullopt}},
                 dssc("USERLOGIN=alice") + kPrintMode},
        RuleCase{"onlyDSSCPrintLinesAndPlainJobNameLinesTrigger",
                 box("BOX=1") + "@PJL SET ACCESSCODE=1\n" +
                     "@PJL COMMENT DSSC PRINT @PJL JOB NAME\r\n" + "@PJL JOB NAMES\n",
                 "com.corvana.pde.print-mode-nbx.departmentCode=9",
                 {},
                 box("BOX=1") + "@PJL SET ACCESSCODE=1\n" +
                     "@PJL COMMENT DSSC PRINT @PJL JOB NAME\r\n" + "@PJL JOB NAMES\n" +
                     copies("1")},
        RuleCase{"accessCodeRemovedWithoutDepartmentCode", kAccess + kAccess, "", {}, ""}),
    [](const auto& row) { return std::string(row.param.name); });

// The header libcups writes from the example PPD, walked with the rules.
TEST(Rules, HeaderFromTheExamplePPD) {
  // Has to be set before the options are created, as they pick up the PPD then; the assertion on
  // ppd() below checks that it was loaded.
  testsupport::ScopedEnv ppd("PPD", EXAMPLE_PPD);
  auto options = CVPrintOptions::initWithString(
      "PrintMode=Private com.corvana.pde.print-mode-nbx.privatePassword=9876 "
      "com.corvana.pde.print-mode-nbx.departmentCode=55");
  ASSERT_NE(options->ppd(), nullptr);
  // The option string names no user, domain or copies, so these defaults show up in the output.
  // The empty domain still gives a DOMAINNAME= line, unlike a missing one.
  options->setDefaultValueForKey(CVOptionValue::text("alice"), "com.corvana.username");
  options->setDefaultValueForKey(CVOptionValue::text(""), "com.corvana.domainname");
  options->setDefaultValueForKey(CVOptionValue::text("2"), "com.corvana.copies");

  CVFileHandle header(CVFileUtilities::openAnonymousTemporaryFile());
  ASSERT_TRUE(header);
  // Job id 7, user alice and title report become DISPLAY = "7 alice report" in the job name line.
  // The choice PrintMode=Private makes the PPD emit the private print mode line.
  ASSERT_EQ(ppdEmitJCL(options->ppd(), header.get(), 7, "alice", "report"), 0);
  const std::string emitted = contentsOf(header.get());

  // The emitted header already has its start and ENTER lines, so it goes in as it is. Both the
  // trigger lines from the PPD and the option values have to be right for this text to match.
  EXPECT_EQ(runRules(emitted, options),
            kStart + kJobName + copies("2") + kUserName + dssc("ACCESSCODE=55") +
                dssc("FORCE_DEVICECOLOR=0") + kCollate + kDocumentType +
                dssc("EXTRADOCUMENTTYPE=DEFAULT") + dssc("USERLOGIN=alice") + dssc("DOMAINNAME=") +
                kPrivateMode + dssc("PRIVPRINT=9876") + kEnter);
}

// Looks at the access code line by itself, within a full header, where the table row for the same
// value has only that line as input.
TEST(Rules, InjectedDepartmentCodeGivesOneAccessCodeLineWithoutBreak) {
  testsupport::ScopedEnv noPPD("PPD", std::nullopt);
  auto options = CVPrintOptions::initWithString("");
  options->setValueForKey(CVOptionValue::text("12\r\n@PJL FSDELETE"),
                          "com.corvana.pde.print-mode-nbx.departmentCode");
  const std::string output = runRules(kStart + kHeader + kEnter, options);
  std::size_t lines = 0;
  // Starts one character behind the last hit, so each occurrence is counted once and the search
  // moves on.
  for (std::size_t at = output.find("ACCESSCODE="); at != std::string::npos;
       at = output.find("ACCESSCODE=", at + 1)) {
    ++lines;
    const auto end = output.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    // The substring includes the line feed. With CR and LF removed from the value, 12 and the text
    // after the break share one line, and the only line end is the one the rule writes.
    EXPECT_EQ(output.substr(at, end + 1 - at), "ACCESSCODE=12@PJL FSDELETE\r\n");
  }
  EXPECT_EQ(lines, 1u);
  // The text may appear inside the line, but never at the start of one, where a printer would read
  // it as a command.
  EXPECT_EQ(output.find("\n@PJL FSDELETE"), std::string::npos);
}

}  // namespace
