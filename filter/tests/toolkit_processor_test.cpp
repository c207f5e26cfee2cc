// Which toolkit runs the job's options start, with which arguments, and what happens to files.
#include "CVFileUtilities.h"
#include "CVFontMetrics.h"
#include "CVPrintOptions.h"
#include "CVProcessLauncher.h"
#include "CVToolkitProcessor.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

using test_support::TempDir;
using testsupport::ScopedEnv;

namespace {

using testsupport::writeIn;

using Args = std::vector<std::string>;

class ToolkitProcessorTest : public ::testing::Test {
 protected:
  // makeSpool runs inside this initialiser list, so the spool directory exists before TMPDIR names
  // it.
  ToolkitProcessorTest()
      : spool_(tmp_.path().string() + "/spool"),
        tmpdirEnv_("TMPDIR", makeSpool()),
        recordEnv_("TOOLKIT_SUBSTITUTE_RECORD", tmp_.path().string() + "/record"),
        failEnv_("TOOLKIT_SUBSTITUTE_FAIL", std::nullopt),
        signalEnv_("TOOLKIT_SUBSTITUTE_SIGNAL", std::nullopt),
        noiseEnv_("TOOLKIT_SUBSTITUTE_NOISE", std::nullopt),
        ppdEnv_("PPD", std::nullopt) {}

  // Reads spool_, so it may be called only after that member has been constructed.
  std::string makeSpool() {
    std::filesystem::create_directory(spool_);
    return spool_;
  }

  // The job as the filter spooled it from standard input.
  std::string spooledJob(std::string_view contents = "%!PS job\n") {
    // The name comes from the same generator the filter uses, so the job lands in the spool and
    // shows up in spoolEntries.
    auto path = CVFileUtilities::generateTemporaryFilename();
    EXPECT_TRUE(path.has_value());
    std::ofstream(*path, std::ios::binary) << contents;
    return *path;
  }

  // Runs all the stages that the options ask for with a fresh processor and returns the path of
  // the file that is now the job: the given path if no stage succeeded, otherwise the last
  // successful output.
  std::string apply(const std::string& path, CVPrintOptions& options, std::vector<CVError>& errors,
                    CVJobFileOwnership ownership = CVJobFileOwnership::FilterTemporary,
                    std::string tool = TOOLKIT_SUBSTITUTE) {
    CVToolkitProcessor processor(tool);
    return processor.applyToolkitToFileWithOptionsAndReturnErrors(path, options, &errors,
                                                                  ownership);
  }

  // Rebuilds the tool's runs from the record file, one argument list per run, with the stage name
  // first and the input and output paths last. If no tool ran, the file is missing, the stream
  // yields nothing and the result is empty, which tests use to prove that nothing was started.
  std::vector<Args> runs() const {
    std::vector<Args> result;
    std::ifstream in(tmp_.path().string() + "/record", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Args run;
    std::string argument;
    for (const char c : all) {
      // A NUL ends an argument, while 0x1e ends both the last argument and the run. The bytes
      // "booklet NUL A4 0x1e" give one run of two arguments. Since an argument is stored at its
      // terminator, empty ones are kept, and a run without its 0x1e is dropped.
      if (c == '\0' || c == '\x1e') {
        run.push_back(argument);
        argument.clear();
        if (c == '\x1e') {
          result.push_back(run);
          run.clear();
        }
      } else {
        argument += c;
      }
    }
    return result;
  }

  // The run's arguments without the two trailing paths.
  static Args stageArguments(const Args& run) { return Args(run.begin(), run.end() - 2); }

  // Sorted because directory iteration has no defined order, and the callers compare the whole
  // list.
  std::vector<std::string> spoolEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(spool_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The declaration order matters, because members are initialised in this order: spool_ is built
  // from the path of tmp_, and tmpdirEnv_ calls makeSpool, which needs spool_. Moving tmp_ or
  // spool_ down would use them before they are constructed.
  TempDir tmp_;
  std::string spool_;
  ScopedEnv tmpdirEnv_;
  ScopedEnv recordEnv_;
  ScopedEnv failEnv_;
  ScopedEnv signalEnv_;
  ScopedEnv noiseEnv_;
  ScopedEnv ppdEnv_;
};

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Splits the tool's "x,y" argument. Both numbers must convert; a malformed text fails the test and
// is printed with the failure.
std::pair<double, double> parsePosition(const std::string& text) {
  double x = 0;
  double y = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%lf,%lf", &x, &y), 2) << text;
  return {x, y};
}

// The options name each of the three stages but with values that switch it off: paper size None,
// front cover False and an empty watermark text.
TEST_F(ToolkitProcessorTest, NothingToDoRunsNoToolAndKeepsThePath) {
  CVPrintOptions options(
      "BookletPaperSize=None UseFrontCover=False com.corvana.pde.watermark.text=");
  const std::string job = spooledJob();
  // Starts with one stale entry, so the later emptiness check proves that the processor clears the
  // caller's list.
  std::vector<CVError> errors(1);
  EXPECT_EQ(apply(job, options, errors), job);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(std::filesystem::exists(job));
}

// The page size is taken from the PPD here, unlike in the next test, which has none.
TEST_F(ToolkitProcessorTest, WatermarkDefaultsCentreTheTextOnAnA4Page) {
  ScopedEnv ppd("PPD", EXAMPLE_PPD);
  CVPrintOptions options("PageSize=A4 com.corvana.pde.watermark.text=CONFIDENTIAL");
  std::vector<CVError> errors;
  apply(spooledJob(), options, errors);
  ASSERT_TRUE(errors.empty());
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  const Args args = stageArguments(recorded[0]);
  // Must stop the test on a mismatch, as args[9] is read right after.
  ASSERT_EQ(args.size(), 14u);
  // The position is compared with itself here because it depends on font metrics; it is checked
  // numerically below. The angle is passed on negated, which turns the default of 0 into
  // "-0.000000".
  EXPECT_EQ(args,
            (Args{"watermark", "--above", "--font", "Helvetica", "--angle", "-0.000000", "--colour",
                  "0,0,0", "--position", args[9], "--size", "36", "--text", "CONFIDENTIAL"}));

  // The lower bounds guard against a measurement of zero, with which the position check would pass
  // for text that was never measured.
  const CVTextExtent extent = CVMeasureText("CONFIDENTIAL", "Helvetica", 36);
  ASSERT_GT(extent.width, 100.0);
  ASSERT_GT(extent.height, 30.0);
  const auto [x, y] = parsePosition(args[9]);
  // The tool takes the text's lower left corner. An A4 page of 595 by 842 points has its centre at
  // 297.5, 421, and half the text's width and height are taken off.
  EXPECT_NEAR(x, 297.5 - extent.width / 2, 1e-6);
  EXPECT_NEAR(y, 421.0 - extent.height / 2, 1e-6);
}

// The fixture leaves PPD unset, so the page falls back to 842 by 596 points. The x and y options
// are percentages of that page: 25 gives 210.5 and 75 gives 447 for the centre of the text.
TEST_F(ToolkitProcessorTest, TurnedWatermarkWithoutPPDUsesTheDefaultPageAndTheClosedForm) {
  CVPrintOptions options(
      "com.corvana.pde.watermark.text='Draft copy' com.corvana.pde.watermark.angle=30 "
      "com.corvana.pde.watermark.x=25 com.corvana.pde.watermark.y=75 "
      "com.corvana.pde.watermark.size=20 "
      "com.corvana.pde.watermark.font=NoSuchFamilyAnywhere com.corvana.pde.watermark.color=1,0,0");
  std::vector<CVError> errors;
  apply(spooledJob(), options, errors);
  ASSERT_TRUE(errors.empty());
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  const Args args = stageArguments(recorded[0]);
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[3], "NoSuchFamilyAnywhere");
  EXPECT_EQ(args[5], "-30.000000");
  EXPECT_EQ(args[7], "1,0,0");
  EXPECT_EQ(args[11], "20");
  EXPECT_EQ(args[13], "Draft copy");

  // Measured with the same unknown family, so both sides use the same fallback font.
  const CVTextExtent extent = CVMeasureText("Draft copy", "NoSuchFamilyAnywhere", 20);
  ASSERT_GT(extent.width, 0.0);
  const double a = 30 * 3.141592653589793 / 180;
  const auto [x, y] = parsePosition(args[9]);
  // The corner lies at minus half the width and height from the centre, and that offset is turned
  // by -30 degrees. This gives -w/2 cos a - h/2 sin a for x, and +w/2 sin a - h/2 cos a for y.
  EXPECT_NEAR(x, 842 * 0.25 - extent.width / 2 * std::cos(a) - extent.height / 2 * std::sin(a),
              1e-6);
  EXPECT_NEAR(y, 596 * 0.75 + extent.width / 2 * std::sin(a) - extent.height / 2 * std::cos(a),
              1e-6);
}

// The ordering is compared as text, not as a number: "00" is below although its value is zero, and
// so is an ordering that is present but empty.
TEST_F(ToolkitProcessorTest, OnlyAnOrderingOfExactlyZeroIsAbove) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "--above"}, {"1", "--below"}, {"00", "--below"}, {"above", "--below"}, {"", "--below"}};
  for (const auto& [ordering, expected] : cases) {
    // The tool appends to the record, so without this the second case would find two runs.
    std::filesystem::remove(tmp_.path().string() + "/record");
    CVPrintOptions options("com.corvana.pde.watermark.text=W com.corvana.pde.watermark.ordering='" +
                           ordering + "'");
    std::vector<CVError> errors;
    apply(spooledJob(), options, errors);
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u) << ordering;
    EXPECT_EQ(recorded[0][1], expected) << ordering;
  }
}

// The page layout is matched exactly: missing or "true" gives LTR, while "False" and even "TRUE"
// give RTL. A centre margin of "Off" becomes 0, but an outer margin of "off" reaches the tool
// unchanged.
TEST_F(ToolkitProcessorTest, BookletArguments) {
  struct Case {
    std::string options;
    Args expected;
  };
  const Case cases[] = {
      {"BookletPaperSize=A4",
       {"booklet", "--pagesize", "A4", "--centremargin", "0", "--outermargin", "0", "--ordering",
        "LTR"}},
      {"BookletPaperSize=A3 BookletCenterMargin=5 BookletOuterMargin=off BookletPageLayout=False",
       {"booklet", "--pagesize", "A3", "--centremargin", "5", "--outermargin", "off", "--ordering",
        "RTL"}},
      {"BookletPaperSize=Letter BookletCenterMargin=Off BookletOuterMargin=12 "
       "BookletPageLayout=true",
       {"booklet", "--pagesize", "Letter", "--centremargin", "0", "--outermargin", "12",
        "--ordering", "LTR"}},
      {"BookletPaperSize=A4 BookletPageLayout=TRUE",
       {"booklet", "--pagesize", "A4", "--centremargin", "0", "--outermargin", "0", "--ordering",
        "RTL"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tmp_.path().string() + "/record");
    CVPrintOptions options(c.options);
    std::vector<CVError> errors;
    apply(spooledJob(), options, errors);
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u) << c.options;
    EXPECT_EQ(stageArguments(recorded[0]), c.expected) << c.options;
  }
}

// A booklet is folded along the short edge, so success rewrites Duplex in two places, the option
// value and the PPD's marked choice. The cover stage runs afterwards and must already see the new
// value.
TEST_F(ToolkitProcessorTest, SuccessfulBookletMarksShortEdgeDuplexForTheCoversAndThePPD) {
  ScopedEnv ppd("PPD", EXAMPLE_PPD);
  CVPrintOptions options(
      "Duplex=DuplexNoTumble BookletPaperSize=A4 UseFrontCover=true FrontCoverPrintStyle=Print1");
  std::vector<CVError> errors;
  apply(spooledJob(), options, errors);
  ASSERT_TRUE(errors.empty());
  EXPECT_EQ(options.valueForKey("Duplex"), CVOptionValue::text("DuplexTumble"));
  ppd_choice_t* marked = ppdFindMarkedChoice(options.ppd(), "Duplex");
  ASSERT_NE(marked, nullptr);
  EXPECT_STREQ(marked->choice, "DuplexTumble");
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 2u);
  // Index 0 is the stage name and eight flag and value pairs fill 1 to 16, so the duplex flag is
  // at 17 and its value at 18. The input path follows at 19.
  EXPECT_EQ(recorded[1][17], "--duplex");
  EXPECT_EQ(recorded[1][18], "tumble");
}

// Duplex may change only after the booklet tool has succeeded; otherwise the job would be printed
// with tumble although its pages were not rearranged.
TEST_F(ToolkitProcessorTest, FailedBookletLeavesDuplexAndTheFile) {
  ScopedEnv ppd("PPD", EXAMPLE_PPD);
  // The value reads as stage, exit status and error text, so the booklet run ends with status 3
  // and the other stages are unaffected.
  ScopedEnv fail("TOOLKIT_SUBSTITUTE_FAIL", "booklet:3:bad size");
  CVPrintOptions options("Duplex=DuplexNoTumble BookletPaperSize=A4 UseBackCover=True");
  const std::string job = spooledJob();
  std::vector<CVError> errors;
  const std::string result = apply(job, options, errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].description, "Unable to apply booklet mode");
  EXPECT_EQ(options.valueForKey("Duplex"), CVOptionValue::text("DuplexNoTumble"));
  ppd_choice_t* marked = ppdFindMarkedChoice(options.ppd(), "Duplex");
  ASSERT_NE(marked, nullptr);
  EXPECT_STREQ(marked->choice, "DuplexNoTumble");
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1][18], "notumble");
  EXPECT_EQ(recorded[1][19], job);  // the covers start from the untouched job
  // The cover stage did succeed, so its output replaces the job and the spooled file is removed in
  // spite of the earlier failure.
  EXPECT_FALSE(std::filesystem::exists(job));
  EXPECT_TRUE(startsWith(std::filesystem::path(result).filename().string(), "toolkit-"));
}

// A cover that is not enabled gets the style "none" even though a print style is given, but its
// media and source are still passed on. The print style NoPrint becomes "noprint", and the two
// source names are translated for the tool.
TEST_F(ToolkitProcessorTest, OnlyTheBackCoverStillPassesTheFrontMediaAndSource) {
  CVPrintOptions options(
      "UseBackCover=true BackCoverPrintStyle=NoPrint BackCoverMediaType=Thick1 "
      "BackCoverSource=SheetFeedBypass "
      "FrontCoverPrintStyle=Print1 FrontCoverMediaType=Thin FrontCoverSource=AdditionalExternalLCF "
      "MediaType=Plain");
  std::vector<CVError> errors;
  apply(spooledJob(), options, errors);
  ASSERT_TRUE(errors.empty());
  const auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(
      stageArguments(recorded[0]),
      (Args{"coverpages", "--back-style", "noprint", "--back-media", "Thick1", "--back-source",
            "Bypass", "--front-style", "none", "--front-media", "Thin", "--front-source",
            "ExternalLCF2", "--source", "AutoSelect", "--media", "Plain", "--duplex", "none"}));
}

// Without further options an enabled front cover still has the style "none". A Duplex value
// outside the two known names is passed through as it is, and a missing one becomes "none".
TEST_F(ToolkitProcessorTest, CoverDefaultsAndDuplexNames) {
  const std::pair<std::string, std::string> cases[] = {{"", "none"},
                                                       {"Duplex=DuplexTumble", "tumble"},
                                                       {"Duplex=DuplexNoTumble", "notumble"},
                                                       {"Duplex=SomethingElse", "SomethingElse"}};
  for (const auto& [duplex, expected] : cases) {
    std::filesystem::remove(tmp_.path().string() + "/record");
    CVPrintOptions options("UseFrontCover=True " + duplex);
    std::vector<CVError> errors;
    apply(spooledJob(), options, errors);
    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(
        stageArguments(recorded[0]),
        (Args{"coverpages", "--back-style", "none", "--back-media", "None", "--back-source",
              "AutoSelect", "--front-style", "none", "--front-media", "None", "--front-source",
              "AutoSelect", "--source", "AutoSelect", "--media", "None", "--duplex", expected}))
        << duplex;
  }
}

// Matching is case-sensitive, so "auto" is not translated. Unknown and empty names come back
// unchanged.
TEST(AdjustPaperSourceForToolkit, MapsThreeNamesExactly) {
  const std::pair<std::string, std::string> cases[] = {{"Auto", "AutoSelect"},
                                                       {"SheetFeedBypass", "Bypass"},
                                                       {"AdditionalExternalLCF", "ExternalLCF2"},
                                                       {"auto", "auto"},
                                                       {"Tray1", "Tray1"},
                                                       {"", ""}};
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(adjustPaperSourceForToolkit(given), expected) << given;
  }
}

// Errors come in two layers: the outer one has code 127 and names the stage, the underlying one
// carries the tool's own exit status and message. Line endings at the end of the message are
// stripped while inner ones stay, and bytes that are not valid UTF-8 are replaced by a fixed text.
TEST_F(ToolkitProcessorTest, FailingToolGivesNestedErrorsAndRemovesItsOutput) {
  struct Case {
    std::string stderrText;
    std::string description;
  };
  const Case cases[] = {
      {"bad size", "bad size"},
      {"bad size\n", "bad size"},
      {"bad\nsize\r\n", "bad\nsize"},
      {"\xff\xfe not text",
       "An unknown error occurred and the error information could not be processed."},
  };
  for (const auto& c : cases) {
    ScopedEnv fail("TOOLKIT_SUBSTITUTE_FAIL", "watermark:3:" + c.stderrText);
    CVPrintOptions options("com.corvana.pde.watermark.text=W");
    const std::string job = spooledJob();
    std::vector<CVError> errors;
    EXPECT_EQ(apply(job, options, errors), job);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, "CVToolkitProcessorErrorDomain");
    EXPECT_EQ(errors[0].code, 127);
    EXPECT_EQ(errors[0].description, "Unable to apply watermark");
    ASSERT_NE(errors[0].underlyingError, nullptr);
    EXPECT_EQ(errors[0].underlyingError->domain, "CVToolkitProcessorErrorDomain");
    EXPECT_EQ(errors[0].underlyingError->code, 3);
    EXPECT_EQ(errors[0].underlyingError->description, c.description);
    // Only the job is left in the spool, so the failed run's output file has been deleted.
    EXPECT_EQ(spoolEntries(),
              (std::vector<std::string>{std::filesystem::path(job).filename().string()}));
    // The next case expects the spool to hold its own job and nothing else.
    std::filesystem::remove(job);
  }
}

// A tool that cannot be started is reported per stage with 127 and the system's error text. The
// later stages are still tried, so three requested stages give three errors and the job goes on
// unmodified.
TEST_F(ToolkitProcessorTest, ToolThatCannotStartFailsEveryStageButNotTheFilter) {
  // With no execute bit at all, starting the file is refused even for root, so the result does not
  // depend on who runs the test.
  const std::string notExecutable = writeIn(tmp_, "toolkit", "#!/bin/sh\nexit 0\n");
  ::chmod(notExecutable.c_str(), 0644);
  const std::pair<std::string, std::string> cases[] = {
      {tmp_.path().string() + "/missing/toolkit", "No such file or directory"},
      {notExecutable, "Permission denied"},
  };
  for (const auto& [tool, description] : cases) {
    CVPrintOptions options(
        "com.corvana.pde.watermark.text=W BookletPaperSize=A4 UseFrontCover=True");
    const std::string job = spooledJob();
    std::vector<CVError> errors;
    EXPECT_EQ(apply(job, options, errors, CVJobFileOwnership::FilterTemporary, tool), job);
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& error : errors) {
      EXPECT_EQ(error.code, 127);
      ASSERT_NE(error.underlyingError, nullptr);
      EXPECT_EQ(error.underlyingError->code, 127);
      EXPECT_EQ(error.underlyingError->description, description);
    }
    EXPECT_EQ(errors[2].description, "Unable to apply cover pages");
    // Duplex was not among the options, and a failed booklet must not add it.
    EXPECT_FALSE(options.valueForKey("Duplex").has_value());
    EXPECT_EQ(spoolEntries(),
              (std::vector<std::string>{std::filesystem::path(job).filename().string()}));
    std::filesystem::remove(job);
  }
}

// Death by a signal is reported in the shell's manner as 128 plus the signal number, here 128 + 9
// = 137. The watermark run still appears in the record, and the booklet then works on the
// untouched job.
TEST_F(ToolkitProcessorTest, ToolEndedBySignalFailsItsStageAndTheNextStillRuns) {
  ScopedEnv killed("TOOLKIT_SUBSTITUTE_SIGNAL", "watermark:" + std::to_string(SIGKILL));
  CVPrintOptions options("com.corvana.pde.watermark.text=W BookletPaperSize=A4");
  const std::string job = spooledJob();
  std::vector<CVError> errors;
  const std::string result = apply(job, options, errors);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_NE(errors[0].underlyingError, nullptr);
  EXPECT_EQ(errors[0].underlyingError->code, 128 + SIGKILL);
  EXPECT_NE(result, job);
  EXPECT_EQ(runs().size(), 2u);
}

// The cancel is held back while the tool starts; the tool itself must not inherit that hold, or
// it could not be stopped by SIGTERM.
TEST(ProcessLauncher, TheToolStartsWithTheCallersSignalMask) {
  // The line break that getline removed is put back, because sed writes its line with one and the
  // two are compared byte for byte.
  std::string callersMask;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      callersMask = line + "\n";
    }
  }
  ASSERT_FALSE(callersMask.empty());
  // sed, not a shell: a shell clears its mask as it starts.
  const CVProcessResult run =
      CVRunProcess("/bin/sed", {"-n", "/^SigBlk/w /dev/stderr", "/proc/self/status"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardError, callersMask);
}

// If the launcher waited for the tool to exit before reading, the tool would block on a full pipe
// and both would hang.
TEST_F(ToolkitProcessorTest, LargeErrorOutputIsDrainedWhileTheToolRuns) {
  // Far more than a pipe holds: a tool that is not drained would never end.
  constexpr std::size_t noise = 4 * 1024 * 1024;
  ScopedEnv noisy("TOOLKIT_SUBSTITUTE_NOISE", std::to_string(noise));
  // The error text after the second colon is empty, so the description consists of the noise
  // alone.
  ScopedEnv fail("TOOLKIT_SUBSTITUTE_FAIL", "booklet:9:");
  CVPrintOptions options("com.corvana.pde.watermark.text=W BookletPaperSize=A4");
  std::vector<CVError> errors;
  apply(spooledJob(), options, errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].description, "Unable to apply booklet mode");
  EXPECT_EQ(errors[0].underlyingError->code, 9);
  // The size must match exactly: 4194304 bytes with nothing lost, cut off or trimmed.
  EXPECT_EQ(errors[0].underlyingError->description.size(), noise);
}

// Success is judged by the exit status alone. /bin/true ignores its arguments, so the empty output
// is the file created when the temporary name was generated, and it replaces the job like any
// other result.
TEST_F(ToolkitProcessorTest, ToolThatWritesNothingLeavesAnEmptyOutputAsTheJob) {
  CVPrintOptions options("BookletPaperSize=A4");
  const std::string job = spooledJob("not empty");
  std::vector<CVError> errors;
  const std::string result =
      apply(job, options, errors, CVJobFileOwnership::FilterTemporary, "/bin/true");
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(startsWith(std::filesystem::path(result).filename().string(), "toolkit-"));
  EXPECT_EQ(std::filesystem::file_size(result), 0u);
  EXPECT_FALSE(std::filesystem::exists(job));
}

// Calls a single stage directly to see its plain error, without the outer layer that names a
// stage.
TEST_F(ToolkitProcessorTest, NoTemporaryFileMeansNoRun) {
  ScopedEnv tmpdir("TMPDIR", tmp_.path().string() + "/does-not-exist");
  CVToolkitProcessor processor(TOOLKIT_SUBSTITUTE);
  // Written beside the spool, since spooledJob needs a working TMPDIR.
  const std::string job = writeIn(tmp_, "job", "data");
  CVError error;
  EXPECT_FALSE(processor.processWithArgumentsAndReturnError(job, {"booklet"}, &error,
                                                            CVJobFileOwnership::FilterTemporary));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.description, "A temporary filename could not be generated.");
  EXPECT_TRUE(runs().empty());
  // The job may be deleted only once a replacement exists, even when the filter owns it.
  EXPECT_TRUE(std::filesystem::exists(job));
}

// Runs the full chain once for each kind of ownership. A spooled job is deleted once the first
// stage has replaced it, while a borrowed one belongs to the caller and has to survive.
TEST_F(ToolkitProcessorTest, ThreeStagesLeaveOnlyTheLastOutput) {
  const char* kOptions = "com.corvana.pde.watermark.text=W BookletPaperSize=A4 UseFrontCover=True";
  for (const auto ownership : {CVJobFileOwnership::FilterTemporary, CVJobFileOwnership::Borrowed}) {
    std::filesystem::remove(tmp_.path().string() + "/record");
    const bool spooled = ownership == CVJobFileOwnership::FilterTemporary;
    const std::string job =
        spooled ? spooledJob("%!PS the job\n") : writeIn(tmp_, "d00042-001", "%!PS the job\n");
    CVPrintOptions options(kOptions);
    std::vector<CVError> errors;
    const std::string result = apply(job, options, errors, ownership);
    EXPECT_TRUE(errors.empty());

    const auto recorded = runs();
    ASSERT_EQ(recorded.size(), 3u);
    // The last two arguments are the input and output paths, so these checks follow the file from
    // stage to stage: each input is the output of the run before.
    EXPECT_EQ(recorded[0][recorded[0].size() - 2], job);
    EXPECT_EQ(recorded[1][recorded[1].size() - 2], recorded[0].back());
    EXPECT_EQ(recorded[2][recorded[2].size() - 2], recorded[1].back());
    EXPECT_EQ(result, recorded[2].back());
    EXPECT_EQ(testsupport::readFile(result), "%!PS the job\n");

    // Both intermediate outputs are gone. The borrowed job is not listed because it was written
    // outside the spool.
    EXPECT_EQ(spoolEntries(),
              (std::vector<std::string>{std::filesystem::path(result).filename().string()}));
    EXPECT_EQ(std::filesystem::exists(job), !spooled);
    // Leaves the spool empty for the second round, which expects a single entry again.
    std::filesystem::remove(result);
  }
}

// The expected families are what the system's font matching returns, so Nimbus Sans and DejaVu
// Sans must be installed where the tests run.
TEST(FontMetrics, FamiliesResolveAndMissingOnesFallBack) {
  std::string family;
  ASSERT_TRUE(CVFontFileForName("Helvetica", &family).has_value());
  EXPECT_EQ(family, "Nimbus Sans");
  ASSERT_TRUE(CVFontFileForName("NoSuchFamilyAnywhere", &family).has_value());
  EXPECT_EQ(family, "DejaVu Sans");
}

// Going from 10 to 40 must multiply both measures by exactly 4, so the metrics may not be rounded
// to whole units at each size.
TEST(FontMetrics, WidthScalesWithSizeAndCountsKerning) {
  const CVTextExtent small = CVMeasureText("Watermark", "Helvetica", 10);
  const CVTextExtent large = CVMeasureText("Watermark", "Helvetica", 40);
  EXPECT_NEAR(large.width, 4 * small.width, 1e-9);
  EXPECT_NEAR(large.height, 4 * small.height, 1e-9);
  // The height is the font's, not the text's.
  EXPECT_DOUBLE_EQ(CVMeasureText("", "Helvetica", 10).height, small.height);
  EXPECT_EQ(CVMeasureText("", "Helvetica", 10).width, 0.0);
  // Kerning pulls A and V together, so the pair is narrower than the two letters measured apart;
  // adding up single widths would put centred text off its position.
  const double pair = CVMeasureText("AV", "Helvetica", 100).width;
  const double apart =
      CVMeasureText("A", "Helvetica", 100).width + CVMeasureText("V", "Helvetica", 100).width;
  EXPECT_LT(pair, apart);
}

}  // namespace
