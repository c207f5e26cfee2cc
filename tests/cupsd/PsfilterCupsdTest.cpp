// psfilter inside a real, private cupsd: the example PPD's queue runs pstops and then psfilter, and
// a file device captures the printer stream as the printer would receive it.
#include "ChildProcess.h"
#include "PrintedPages.h"
#include "PrinterStream.h"
#include "PrivateCupsd.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::PrivateCupsd;

namespace {

const std::string kTrailer = test_support::printerStreamTrailer();
const std::string kEnterLanguage = "@PJL ENTER LANGUAGE = POSTSCRIPT\n";

std::string hostDomain() {
  char buffer[256] = {};
  if (::getdomainname(buffer, sizeof buffer - 1) != 0 || std::string(buffer) == "(none)")
    return {};
  return buffer;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

class PsfilterCupsdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = test_support::privateCupsdMissing({"lp", "lpadmin"}, {PSTOPS}))
      GTEST_SKIP() << *missing;

    startCupsd("debug");
    ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start";
    jobFile_ = EXAMPLE_JOB;
  }

  // A cupsd of the test's own, logging at `logLevel`; the one running before is stopped first.
  void startCupsd(const std::string& logLevel,
                  const std::map<std::string, fs::path>& moreFilters = {}) {
    cupsd_.reset();
    test_support::CupsdOptions options{};
    options.logLevel = logLevel;
    options.backendEnvironment = test_support::sanitizerEnvironment();
    std::map<std::string, fs::path> filters{{"pstops", PSTOPS}, {"psfilter", PSFILTER_PATH}};
    filters.insert(moreFilters.begin(), moreFilters.end());
    cupsd_ = PrivateCupsd::start(options, filters);
  }

  // A queue on the example PPD, changed by `edits` (each text and its replacement), that names
  // `bundle` as the dialog extension's bundle.
  fs::path addBundleQueue(const std::string& queue, const fs::path& bundle,
                          const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string ppd =
        replaced(test_support::readFile(EXAMPLE_PPD),
                 "\"/usr/lib/nubis/NubisPrintSettings.plugin\"", "\"" + bundle.string() + "\"");
    for (const auto& [from, to] : edits)
      ppd = replaced(ppd, from, to);
    const fs::path ppdPath = cupsd_->root() / (queue + ".ppd");
    test_support::writeFile(ppdPath, ppd);
    return addQueue(queue, ppdPath);
  }

  // A queue on the PPD whose stream lands in a file of the cupsd's tree. Without emitJCLOff the
  // queue is made as the web interface or a desktop's printer settings make it: pstops then
  // writes the PPD's job-control header as well.
  fs::path addQueue(const std::string& queue, const fs::path& ppd, bool emitJCLOff = true) {
    const fs::path capture = cupsd_->root() / ("capture-" + queue);
    std::vector<std::string> arguments{"-p", queue,        "-v", "file://" + capture.string(),
                                       "-P", ppd.string(), "-E"};
    if (emitJCLOff) {
      arguments.push_back("-o");
      arguments.push_back("emit-jcl-default=false");
    }
    test_support::ChildResult added = cupsd_->runTool("lpadmin", arguments);
    EXPECT_EQ(added.exitStatus, 0) << added.err;
    return capture;
  }

  // Waits for the job to end; it must have completed.
  void expectCompleted(int jobId) const {
    ASSERT_GT(jobId, 0);
    const std::optional<PrivateCupsd::JobState> end = cupsd_->waitForJobEnd(jobId);
    ASSERT_TRUE(end) << cupsd_->errorLog();
    ASSERT_EQ(end->state, IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
  }

  // Sends the example job; returns its id, or 0.
  int print(const std::string& queue, const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"-d", queue, "-t", "Quarterly report"};
    for (const auto& option : options) {
      arguments.push_back("-o");
      arguments.push_back(option);
    }
    arguments.push_back(jobFile_.string());
    test_support::ChildResult sent = cupsd_->runTool("lp", arguments);
    const std::string prefix = "request id is " + queue + "-";
    size_t at = sent.out.find(prefix);
    if (sent.exitStatus != 0 || at == std::string::npos)
      return 0;
    return std::atoi(sent.out.c_str() + at + prefix.size());
  }

  // The stream split where the header ends and the trailer begins.
  struct Stream {
    std::string header;
    std::string body;
    std::string trailer;
  };
  static std::optional<Stream> split(const std::string& captured) {
    const auto headerEnd = captured.find(kEnterLanguage);
    if (headerEnd == std::string::npos || captured.size() < kTrailer.size())
      return std::nullopt;
    Stream stream;
    stream.header = captured.substr(0, headerEnd + kEnterLanguage.size());
    stream.trailer = captured.substr(captured.size() - kTrailer.size());
    stream.body = captured.substr(stream.header.size(),
                                  captured.size() - stream.header.size() - kTrailer.size());
    return stream;
  }

  std::string expectedHeader(int jobId, const std::string& jclLines) const {
    const std::string user = cupsUser();
    return test_support::kUniversalExit +
           "@PJL\n@PJL JOB NAME = \"Quarterly report\" DISPLAY = \"" + std::to_string(jobId) + " " +
           user + " Quarterly report\"\n@PJL SET COPIES = 1\r\n@PJL SET USERNAME = \"" + user +
           "\"\n" + jclLines + kEnterLanguage;
  }

  std::unique_ptr<PrivateCupsd> cupsd_;
  fs::path jobFile_;
};

// One header, the filter's, whether or not the queue was made with emit-jcl-default=false.
TEST_F(PsfilterCupsdTest, DialogSettingsBecomeTheHeaderAroundPstopsOutput) {
  for (const bool emitJCLOff : {true, false}) {
    SCOPED_TRACE(emitJCLOff ? "queue with emit-jcl-default=false" : "queue made without it");
    const std::string queue = emitJCLOff ? "nubis" : "nubis-plain";
    const fs::path capture = addQueue(queue, EXAMPLE_PPD, emitJCLOff);
    const int jobId =
        print(queue, {"com.corvana.pde.print-mode-nbx.departmentCode=4711", "PrintMode=Private",
                      "com.corvana.pde.print-mode-nbx.privatePassword=2468"});
    ASSERT_NO_FATAL_FAILURE(expectCompleted(jobId));

    const std::string captured = test_support::readFile(capture);
    const std::optional<Stream> stream = split(captured);
    ASSERT_TRUE(stream);
    const std::string user = cupsUser();
    EXPECT_TRUE(stream->header ==
                expectedHeader(jobId,
                               "@PJL COMMENT DSSC PRINT ACCESSCODE=4711\r\n"
                               "@PJL COMMENT DSSC PRINT FORCE_DEVICECOLOR=0\r\n"
                               "@PJL COMMENT DSSC PRINT COLLATE=ON\r\n"
                               "@PJL COMMENT DSSC PRINT DOCUMENTTYPE=ADVANCED\r\n"
                               "@PJL COMMENT DSSC PRINT EXTRADOCUMENTTYPE=DEFAULT\r\n"
                               "@PJL COMMENT DSSC PRINT USERLOGIN=" +
                                   user +
                                   "\r\n"
                                   "@PJL COMMENT DSSC PRINT DOMAINNAME=" +
                                   hostDomain() +
                                   "\r\n"
                                   "@PJL COMMENT DSSC PRINT PRINTMODE=PRIVATE\r\n"
                                   "@PJL COMMENT DSSC PRINT PRIVPRINT=2468\r\n"))
        << "header differs";
    // pstops's document (not the job as sent), with no job-control header or job end of its own.
    EXPECT_EQ(stream->body.rfind("%!PS-Adobe-3.0\n", 0), 0u);
    EXPECT_FALSE(stream->body == test_support::readFile(EXAMPLE_JOB));
    EXPECT_NE(stream->body.find("(Quarterly report) show"), std::string::npos);
    EXPECT_NE(stream->body.find("%%EOF"), std::string::npos);
    EXPECT_EQ(stream->body.find(test_support::kUniversalExit), std::string::npos);
    EXPECT_EQ(stream->body.find("@PJL"), std::string::npos);
    EXPECT_EQ(stream->trailer, kTrailer);
    EXPECT_EQ(captured.find("ACCESSCODE=\r\n"), std::string::npos);
  }
}

TEST_F(PsfilterCupsdTest, SuccessfulBookletPutsShortEdgeDuplexIntoTheHeader) {
  // The substitute tool as the dialog extension's toolkit, in a bundle lp can read; duplex moved
  // into the job-control header so that the booklet stage's mark shows there.
  const fs::path capture = addBundleQueue(
      "booklet", cupsd_->addToolkitBundle(TOOLKIT_SUBSTITUTE),
      {{"*OrderDependency: 40 AnySetup *Duplex", "*OrderDependency: 45 JCLSetup *Duplex"},
       {"\"<</Duplex true/Tumble false>>setpagedevice\"", "\"@PJL SET BINDING=LONGEDGE<0A>\""},
       {"\"<</Duplex true/Tumble true>>setpagedevice\"", "\"@PJL SET BINDING=SHORTEDGE<0A>\""}});
  const int jobId = print("booklet", {"Duplex=DuplexNoTumble", "BookletPaperSize=A4"});
  ASSERT_NO_FATAL_FAILURE(expectCompleted(jobId));

  const std::optional<Stream> stream = split(test_support::readFile(capture));
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->header.find("@PJL SET BINDING=SHORTEDGE\n"), std::string::npos)
      << stream->header;
  EXPECT_EQ(stream->header.find("LONGEDGE"), std::string::npos) << stream->header;
  EXPECT_EQ(cupsd_->errorLog().find("A required component could not be found"), std::string::npos);
  EXPECT_NE(stream->body.find("(Quarterly report) show"), std::string::npos);
  EXPECT_EQ(stream->trailer, kTrailer);
}

TEST_F(PsfilterCupsdTest, WatermarkPrintsThroughTheRealTool) {
  // Our toolkit in the bundle the PPD names, as the package installs it.
  const fs::path capture = addBundleQueue("watermark", cupsd_->addToolkitBundle(TOOLKIT_PATH));
  const fs::path body = cupsd_->root() / "body.ps";
  // The example job has no red: before the watermark the page shows none.
  const auto before = test_support::firstPageRedDots(GHOSTSCRIPT, EXAMPLE_JOB, cupsd_->root());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 0);

  const int jobId =
      print("watermark",
            {"com.corvana.pde.watermark.text=DRAFT", "com.corvana.pde.watermark.size=72",
             "com.corvana.pde.watermark.color=255,0,0", "com.corvana.pde.watermark.angle=45"});
  ASSERT_NO_FATAL_FAILURE(expectCompleted(jobId));

  const std::optional<Stream> stream = split(test_support::readFile(capture));
  ASSERT_TRUE(stream);
  EXPECT_EQ(cupsd_->errorLog().find("Unable to apply watermark"), std::string::npos)
      << cupsd_->errorLog();
  EXPECT_NE(stream->body.find("(Quarterly report) show"), std::string::npos);
  test_support::writeFile(body, stream->body);
  const auto after = test_support::firstPageRedDots(GHOSTSCRIPT, body, cupsd_->root());
  ASSERT_TRUE(after);
  EXPECT_GT(*after, 100);
}

// A PDF job as applications send it runs the whole chain (pdftopdf, pdftops, pstops, psfilter)
// with our toolkit: the watermark shows on every page, the booklet folds five pages onto two
// sheets, two pages to a side.
TEST_F(PsfilterCupsdTest, PdfJobWithWatermarkOrBookletThroughTheCupsChain) {
  const fs::path cupsFilters = fs::path(PSTOPS).parent_path();
  for (const char* filter : {"pdftopdf", "pdftops"})
    if (::access((cupsFilters / filter).c_str(), X_OK) != 0)
      GTEST_SKIP() << "cups-filters' " << filter << " is not installed";
  startCupsd("debug",
             {{"pdftopdf", cupsFilters / "pdftopdf"}, {"pdftops", cupsFilters / "pdftops"}});
  ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start";
  const fs::path capture = addBundleQueue("pdf", cupsd_->addToolkitBundle(TOOLKIT_PATH));
  jobFile_ = cupsd_->root() / "five.pdf";
  ASSERT_TRUE(test_support::writeSamplePdf(GHOSTSCRIPT, jobFile_, 5, {}));
  fs::permissions(jobFile_, fs::perms(0644));

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::size_t sides;
  };
  const Case cases[] = {
      {"watermark",
       {"com.corvana.pde.watermark.text=DRAFT", "com.corvana.pde.watermark.size=48",
        "com.corvana.pde.watermark.color=255,0,0"},
       5},
      {"booklet", {"BookletPaperSize=A4"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(expectCompleted(print("pdf", c.options)));
    const std::optional<Stream> stream = split(test_support::readFile(capture));
    ASSERT_TRUE(stream);
    // pdftops gave the job to Ghostscript's ps2write, as CUPS does by default here.
    EXPECT_NE(stream->body.find("%%Creator: GPL Ghostscript"), std::string::npos);
    const fs::path body = cupsd_->root() / (std::string(c.name) + ".ps");
    test_support::writeFile(body, stream->body);
    const auto pages = test_support::renderPages(GHOSTSCRIPT, body, cupsd_->root());
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), c.sides);
    for (std::size_t i = 0; i < pages->size(); ++i) {
      SCOPED_TRACE("side " + std::to_string(i + 1));
      const test_support::RenderedPage& page = (*pages)[i];
      const double middle = page.heightPoints() / 2;
      if (std::string(c.name) == "watermark") {
        // psfilter centres the text on the page.
        EXPECT_GT(page.count(200, 390, 400, 450, test_support::isRed), 20);
        EXPECT_EQ(page.count(0, 0, 1e4, 1e4, test_support::isRed),
                  page.count(200, 390, 400, 450, test_support::isRed));
        continue;
      }
      // Five pages pad to eight: sides (-, 1), (2, -), (-, 3), (4, 5); the left page below.
      const bool left[] = {false, true, false, true};
      const bool right[] = {true, false, true, true};
      EXPECT_EQ(page.count(0, 0, 1e4, middle, test_support::isInk) > 0, left[i]);
      EXPECT_EQ(page.count(0, middle, 1e4, 1e4, test_support::isInk) > 0, right[i]);
    }
  }
}

// At cupsd's default log level an administrator sees that a watermark was asked for and the
// tool that draws it is missing, though the job completes.
TEST_F(PsfilterCupsdTest, MissingToolIsAWarningAtTheDefaultLogLevel) {
  startCupsd("warn");
  ASSERT_NE(cupsd_, nullptr) << "the private cupsd did not start";
  // The PPD names a bundle that has no tool in it.
  const fs::path bundle = cupsd_->root() / "Settings.plugin";
  fs::create_directories(bundle / "Contents/MacOS");
  for (const fs::path& dir : {bundle, bundle / "Contents", bundle / "Contents/MacOS"})
    fs::permissions(dir, fs::perms(0755));
  addBundleQueue("notool", bundle);

  const int jobId = print("notool", {"com.corvana.pde.watermark.text=DRAFT"});
  ASSERT_NO_FATAL_FAILURE(expectCompleted(jobId));

  const std::string log = cupsd_->errorLog();
  EXPECT_NE(log.find("The toolkit tool is missing; these print settings were not applied: "
                     "com.corvana.pde.watermark.text"),
            std::string::npos)
      << log;
  // The log level is in force: the filter's INFO line beside it is left out.
  EXPECT_EQ(log.find("A required component could not be found"), std::string::npos) << log;
}

}  // namespace

// The PPD's own secret options, as a dialog sends them, through pstops: each value reaches the
// printer stream once, in its DSSC line, and never the PostScript that pstops writes.
TEST_F(PsfilterCupsdTest, PPDSecretsReachOnlyTheirDSSCLines) {
  // Made as a desktop makes it, so that pstops writes the PPD's job-control code too.
  const fs::path capture = addQueue("secrets", EXAMPLE_PPD, false);
  for (const bool boxed : {false, true}) {
    const std::vector<std::string> options =
        boxed ? std::vector<std::string>{"StoreToEVault=True", "BoxNumber=Custom.31",
                                         "BoxPassword=Custom.73915", "BoxExtendedPassword=None"}
              : std::vector<std::string>{"PrintMode=Private", "PrivatePassword=Custom.8642",
                                         "DepartmentCode=Custom.59173"};
    const int jobId = print("secrets", options);
    ASSERT_GT(jobId, 0);
    std::optional<PrivateCupsd::JobState> end = cupsd_->waitForJobEnd(jobId);
    ASSERT_TRUE(end) << cupsd_->errorLog();
    ASSERT_EQ(end->state, IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
    const std::string captured = test_support::readFile(capture);
    const std::optional<Stream> stream = split(captured);
    ASSERT_TRUE(stream);
    EXPECT_NE(stream->body.find("(Quarterly report) show"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> secrets =
        boxed ? std::vector<std::pair<std::string, std::string>>{{"73915",
                                                                  "@PJL COMMENT DSSC BOX "
                                                                  "BOXPASSWORD=73915\r\n"}}
              : std::vector<std::pair<std::string, std::string>>{
                    {"8642", "@PJL COMMENT DSSC PRINT PRIVPRINT=8642\r\n"},
                    {"59173", "@PJL COMMENT DSSC PRINT ACCESSCODE=59173\r\n"}};
    for (const auto& [secret, line] : secrets) {
      // Not printed on failure: the assertion names only the count.
      EXPECT_EQ(test_support::occurrences(captured, secret), 1u);
      EXPECT_EQ(test_support::occurrences(stream->header, line), 1u);
    }
    if (boxed) {
      EXPECT_NE(stream->header.find("@PJL COMMENT DSSC BOX BOXNO=31\r\n"), std::string::npos);
    }
  }
}

// The IPP way: a client that sends job-account-id and job-password, as the queue advertises.
TEST_F(PsfilterCupsdTest, IppAccountAndJobPasswordPrintPrivatelyWithThatCode) {
  if (test_support::findProgram("ipptool").empty())
    GTEST_SKIP() << "ipptool is not installed";
  const fs::path capture = addQueue("pin", EXAMPLE_PPD);
  // A wrong PIN makes the filter fail; that job ends, the queue goes on.
  ASSERT_EQ(
      cupsd_->runTool("lpadmin", {"-p", "pin", "-o", "printer-error-policy=abort-job"}).exitStatus,
      0);
  const fs::path test = cupsd_->root() / "pin.test";
  test_support::writeFile(test, R"({
  NAME "The queue asks for an account and a four-digit PIN"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  STATUS successful-ok
  EXPECT job-account-id-supported OF-TYPE boolean WITH-VALUE true
  EXPECT job-password-supported OF-TYPE integer WITH-VALUE 4
}
{
  NAME "Print-Job with an account and a PIN"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR name job-name "Quarterly report"
  ATTR mimeMediaType document-format application/postscript
  ATTR octetString job-password "3579"
  ATTR keyword job-password-encryption none
  GROUP job-attributes-tag
  ATTR name job-account-id "dept-42"
  FILE $filename
  STATUS successful-ok
  EXPECT job-id OF-TYPE integer
}
)");
  const std::string uri = "ipp://" + cupsd_->server() + "/printers/pin";
  const test_support::ChildResult sent =
      cupsd_->runTool("ipptool", {"-t", "-f", jobFile_.string(), uri, test.string()});
  ASSERT_EQ(sent.exitStatus, 0) << sent.out << sent.err;
  std::optional<PrivateCupsd::JobState> end = cupsd_->waitForJobEnd(1);
  ASSERT_TRUE(end) << cupsd_->errorLog();
  ASSERT_EQ(end->state, IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
  std::string captured = test_support::readFile(capture);
  std::optional<Stream> stream = split(captured);
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->header.find("@PJL COMMENT DSSC PRINT ACCESSCODE=dept-42\r\n"),
            std::string::npos);
  EXPECT_NE(stream->header.find("@PJL COMMENT DSSC PRINT PRINTMODE=PRIVATE\r\n"
                                "@PJL COMMENT DSSC PRINT PRIVPRINT=3579\r\n"),
            std::string::npos);
  EXPECT_EQ(test_support::occurrences(captured, "3579"), 1u);

  // The same through lp, and GTK's billing field as the code; then a PIN the printer cannot take.
  const int jobId = print("pin", {"job-billing=dept-7", "job-password=2468"});
  ASSERT_GT(jobId, 0);
  end = cupsd_->waitForJobEnd(jobId);
  ASSERT_TRUE(end) << cupsd_->errorLog();
  ASSERT_EQ(end->state, IPP_JSTATE_COMPLETED) << cupsd_->errorLog();
  captured = test_support::readFile(capture);
  stream = split(captured);
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->header.find("ACCESSCODE=dept-7\r\n"), std::string::npos);
  EXPECT_NE(stream->header.find("PRINTMODE=PRIVATE\r\n@PJL COMMENT DSSC PRINT PRIVPRINT=2468\r\n"),
            std::string::npos);

  fs::remove(capture);
  const int refused = print("pin", {"job-password=24680"});
  ASSERT_GT(refused, 0);
  end = cupsd_->waitForJobEnd(refused);
  ASSERT_TRUE(end) << cupsd_->errorLog();
  EXPECT_NE(end->state, IPP_JSTATE_COMPLETED);
  EXPECT_TRUE(!fs::exists(capture) || test_support::readFile(capture).empty());
  EXPECT_NE(cupsd_->errorLog().find("The job password does not suit the printer (4 digits are "
                                    "expected); the job is not printed"),
            std::string::npos);
}
