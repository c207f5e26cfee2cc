// The example PPD: it passes cupstestppd and its header carries the expected DSSC commands.
#include "CVFileUtilities.h"
#include "CVPJLHandler.h"
#include "CVPrintOptions.h"
#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

using test_support::TempDir;
using testsupport::ScopedEnv;

namespace {

using testsupport::writeIn;

// The job-control header libcups writes for the example printer with the given job options.
std::string headerFor(const std::string& optionString) {
  // The job options passed in name no PPD, so the variable has to be set before CVPrintOptions is
  // built for it to find the example file.
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  CVPrintOptions options(optionString);
  if (options.ppd() == nullptr) {
    // Without a PPD the header is empty, so a caller fails on its expectations instead of handing
    // a null pointer to ppdEmitJCL.
    return {};
  }
  CVFileHandle file = CVFileUtilities::openAnonymousTemporaryFile();
  // ppdEmitJCL writes to a stdio stream, hence the temporary file that is read back. The numbers
  // and names are job id, user and title; the title returns in the header as JOB NAME = "report".
  ppdEmitJCL(options.ppd(), file.get(), 42, "alice", "report");
  return testsupport::contentsOf(file.get());
}

// Runs the header through the handler as if it were a print job and collects the DSSC commands in
// the order they turn up. PJL lines that carry no such command add nothing, and what is written to
// the output file is not looked at.
std::vector<std::string> dsscCommands(const std::string& header) {
  std::FILE* in = testsupport::openChunkedReader(header, 4096);
  std::FILE* out = std::tmpfile();
  std::vector<std::string> commands;
  auto job = CVPrintJob::printJobWithFiles(in, true, out, true);
  CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(job,
                                                   [&](CVPJLHandler& handler, const std::string&) {
                                                     if (auto command = handler.DSSCCommand()) {
                                                       commands.push_back(*command);
                                                     }
                                                   });
  return commands;
}

TEST(ExamplePPD, PassesCupstestppd) {
  const std::string tool = CUPSTESTPPD;
  if (tool.empty()) {
    GTEST_SKIP() << "cupstestppd is not installed";
  }
  // cupstestppd looks for the filter under the root it is given; the real one is installed later.
  TempDir root;
  const std::string filterDir = root.path().string() + CUPS_SERVERBIN + "/filter";
  std::filesystem::create_directories(filterDir);
  // The stub's path is given relative to the root, so the leading slash of CUPS_SERVERBIN is cut
  // off. The chmod follows because a newly written file is not executable.
  const std::string filter = writeIn(
      root, std::string(CUPS_SERVERBIN).substr(1) + "/filter/psfilter", "#!/bin/sh\nexit 0\n");
  ::chmod(filter.c_str(), 0755);

  test_support::ChildOptions options;
  options.argv = {tool, "-R", root.path().string(), "-v", EXAMPLE_PPD};
  // With both streams in one text, the searches below see a message whichever stream it was
  // printed on.
  options.stderrToStdout = true;
  const test_support::ChildResult result = test_support::runChild(options);
  EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.out;
  // Warnings do not change the exit status of cupstestppd, so they have to be looked for in its
  // output.
  EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("NO ERRORS FOUND"), std::string::npos) << result.out;
}

TEST(ExamplePPD, DefaultHeaderCarriesEveryDSSCTriggerAndTheLanguageSwitch) {
  const std::string header = headerFor("");
  EXPECT_TRUE(header.starts_with("\x1b%-12345X@PJL\n")) << header;
  // The language switch has to come last: what follows it goes to the PostScript interpreter and
  // is no longer read as PJL.
  EXPECT_TRUE(header.ends_with("@PJL ENTER LANGUAGE = POSTSCRIPT\n")) << header;
  EXPECT_NE(header.find("@PJL JOB NAME = \"report\""), std::string::npos) << header;
  // Comparing whole vectors checks the order and the number of commands too, so an extra or
  // repeated one fails as well.
  EXPECT_EQ(dsscCommands(header),
            (std::vector<std::string>{"ACCESSCODE=\r\n", "COLLATE=ON\r\n",
                                      "DOCUMENTTYPE=ADVANCED\r\n", "PRINTMODE=NORMAL\r\n"}));
}

TEST(ExamplePPD, JobOptionsChooseTheDSSCLines) {
  const std::string header =
      headerFor("JCLDepartmentCode=False Collate=False JCLDocumentType=General PrintMode=Private");
  // JCLDepartmentCode=False drops the ACCESSCODE line altogether, which leaves three commands
  // instead of four. The other three options each turn a default round, such as COLLATE=ON to OFF.
  EXPECT_EQ(dsscCommands(header),
            (std::vector<std::string>{"COLLATE=OFF\r\n", "DOCUMENTTYPE=GENERAL\r\n",
                                      "PRINTMODE=PRIVATE\r\n"}));
}

TEST(ExamplePPD, NamesTheFilterAndTheDialogExtension) {
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  CVPrintOptions options("");
  ASSERT_NE(options.ppd(), nullptr);
  const ppd_attr_t* extension = ppdFindAttr(options.ppd(), "APDialogExtension", nullptr);
  ASSERT_NE(extension, nullptr);
  ASSERT_NE(extension->value, nullptr);
  EXPECT_TRUE(std::string(extension->value).ends_with(".plugin"));
  const ppd_attr_t* filter = ppdFindAttr(options.ppd(), "cupsFilter2", nullptr);
  ASSERT_NE(filter, nullptr);
  // The program is the last field of a cupsFilter2 value. The space in front makes sure it is the
  // whole field and not the tail of a longer name or a path.
  EXPECT_TRUE(std::string(filter->value).ends_with(" psfilter"));
}

TEST(ExamplePPD, OffersWhatTheToolkitStageReads) {
  ScopedEnv ppd("PPD", std::string(EXAMPLE_PPD));
  CVPrintOptions options("");
  for (const char* key :
       {"PageSize", "Duplex", "InputSlot", "MediaType", "BookletPaperSize", "BookletCenterMargin",
        "BookletOuterMargin", "BookletPageLayout", "UseFrontCover", "UseBackCover",
        "FrontCoverPrintStyle", "BackCoverPrintStyle", "FrontCoverMediaType", "BackCoverMediaType",
        "FrontCoverSource", "BackCoverSource", "PrintMode", "StoreToEVault", "PrintAsWell"}) {
    // The job options are empty, so a value found here can only be a default.
    EXPECT_TRUE(options.valueForKey(key).has_value()) << key;
  }
  for (const char* choice : {"DuplexTumble", "DuplexNoTumble", "None"}) {
    // Both ppd functions accept null and return null, so a missing option shows up as a failed
    // expectation, not as a crash.
    EXPECT_NE(ppdFindChoice(ppdFindOption(options.ppd(), "Duplex"), choice), nullptr) << choice;
  }
  for (const char* choice : {"Auto", "SheetFeedBypass", "AdditionalExternalLCF"}) {
    EXPECT_NE(ppdFindChoice(ppdFindOption(options.ppd(), "InputSlot"), choice), nullptr) << choice;
  }
  EXPECT_EQ(options.valueForKey("BookletPaperSize"), CVOptionValue::text("None"));
  EXPECT_EQ(options.valueForKey("BookletCenterMargin"), CVOptionValue::text("Off"));
  EXPECT_EQ(options.valueForKey("UseFrontCover"), CVOptionValue::text("False"));
}

// libcups keeps a group's name in a short buffer: a longer translation is cut, and the dialogs
// show the stump as the tab or section title. libcups reads only the session language's lines,
// so the file is read here.
TEST(ExamplePPD, GroupTranslationsFitLibcups) {
  std::ifstream in(EXAMPLE_PPD);
  // JCL is seeded by hand because libcups makes that group itself for JCLOpenUI options; no
  // *OpenGroup line has to name it.
  std::set<std::string> groups{"JCL"};
  // Each translation line as its key and its text: "*ll[_CC].Translation KEY/TEXT: ...".
  std::vector<std::pair<std::string, std::string>> translations;
  const std::string openGroup = "*OpenGroup: ";
  const std::string keyword = ".Translation ";
  for (std::string line; std::getline(in, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) {
      continue;
    }
    if (line.starts_with(openGroup)) {
      groups.insert(line.substr(openGroup.size(), slash - openGroup.size()));
      continue;
    }
    const auto at = line.find(keyword);
    // In "*de.Translation" the dot is at index 3, in "*zh_TW.Translation" at index 6 with the
    // underscore at 3. A line without the keyword gives npos and matches neither.
    const bool language = at == 3 || (at == 6 && line[3] == '_');
    if (line.starts_with("*") && language && at < slash) {
      const auto key = at + keyword.size();
      translations.emplace_back(line.substr(key, slash - key), line.substr(slash + 1));
    }
  }
  // One byte of the buffer is for the closing NUL. The limit counts bytes, so a non-ASCII letter
  // in UTF-8 uses up two or more.
  const std::size_t room = sizeof(ppd_group_t::text) - 1;
  int seen = 0;
  for (const auto& [key, text] : translations) {
    if (groups.count(key) == 0) {
      continue;
    }
    ++seen;
    // Cutting at the last colon removes the empty value behind the text and keeps a colon inside
    // the text itself.
    EXPECT_LE(text.substr(0, text.rfind(':')).size(), room) << key << "/" << text;
  }
  // Guards against a pass in which no line was recognised and nothing was measured.
  EXPECT_GE(seen, 2);
}

}  // namespace
