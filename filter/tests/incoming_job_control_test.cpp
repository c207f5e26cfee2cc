// The job-control lines an earlier filter put around the job stay out of the job body.
#include "CVFileUtilities.h"
#include "CVIncomingJobControl.h"
#include "PrinterStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::writeIn;

const std::string& kUEL = test_support::kUniversalExit;
// What pstops writes around its document for the example PPD when the queue emits job control.
const std::string kPstopsHeader = kUEL +
                                  "@PJL\n"
                                  "@PJL JOB NAME = \"t\" DISPLAY = \"1 u t\"\n"
                                  "@PJL SET USERNAME = \"u\"\n"
                                  "@PJL COMMENT DSSC PRINT ACCESSCODE=\r\n"
                                  "@PJL ENTER LANGUAGE = POSTSCRIPT\n";
// The closing block both starts and ends with the exit marker, with nothing but PJL lines between.
// The two markers belong to the part taken off, so none of these bytes may show up in a copied
// body.
const std::string kPstopsTrailer = kUEL + "@PJL\n@PJL RDYMSG DISPLAY = \"\"\n@PJL EOJ\n" + kUEL;
const std::string kDocument = "%!PS-Adobe-3.0\n(x) show\nshowpage\n%%EOF\n";

// One row of the table: input is the whole job as it arrives, body is what must be left once the
// job control is gone. Where the two are equal, nothing may be removed.
struct Case {
  const char* name;
  std::string input;
  std::string body;
};

class IncomingJobControlTest : public ::testing::TestWithParam<Case> {};

// Each row goes through real files, since the copy works on stdio streams: the input is written
// into the temporary directory, reopened for reading, and copied into an anonymous temporary file
// that is then read back.
TEST_P(IncomingJobControlTest, CopiesOnlyTheJobBody) {
  test_support::TempDir dir;
  const std::string path = writeIn(dir, "job", GetParam().input);
  CVFileHandle job(std::fopen(path.c_str(), "rb"));
  ASSERT_NE(job, nullptr);
  CVFileHandle out(std::tmpfile());
  ASSERT_NE(out, nullptr);

  ASSERT_TRUE(CVCopyJobWithoutIncomingJobControl(job.get(), out.get()));
  // The copy may still sit in the stdio buffer, so it is pushed out before the result is read.
  std::fflush(out.get());
  EXPECT_EQ(testsupport::contentsOf(out.get()), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingJobControlTest,
    ::testing::Values(
        Case{"PlainDocument", kDocument, kDocument}, Case{"EmptyFile", "", ""},
        Case{"HeaderAndJobEndLines", kPstopsHeader + kDocument + kPstopsTrailer, kDocument},
        Case{"HeaderOnly", kPstopsHeader + kDocument, kDocument},
        Case{"LoneClosingMarker", kDocument + kUEL, kDocument},
        Case{"CrLfLinesAndBlankLine",
             kUEL + "@PJL\r\n\r\n@PJL SET X = 1\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n" + kDocument,
             kDocument},
        // Without the line that switches to PostScript there is no header to take away.
        Case{"HeaderWithoutEnterLanguage", kUEL + "@PJL\n@PJL SET X = 1\n" + kDocument,
             kUEL + "@PJL\n@PJL SET X = 1\n" + kDocument},
        Case{"MarkerNotAtTheStart", "\n" + kPstopsHeader + kDocument,
             "\n" + kPstopsHeader + kDocument},
        // A marker inside the document, followed by more than PJL, is the document's own.
        Case{"MarkerInsideTheDocument", kDocument + kUEL + "@PJL\n(more) show\n",
             kDocument + kUEL + "@PJL\n(more) show\n"},
        Case{"MarkerInsideAndJobEndLines", kPstopsHeader + "a" + kUEL + "b\n" + kPstopsTrailer,
             "a" + kUEL + "b\n"}),
    [](const ::testing::TestParamInfo<Case>& testInfo) {
      return std::string(testInfo.param.name);
    });

// A body of several megabytes, 3145745 bytes, with a header and closing lines around it. The odd
// 17 bytes keep the length off any round block size.
TEST(IncomingJobControl, LargeDocumentKeepsEveryByte) {
  std::string document(3 * 1024 * 1024 + 17, '\0');
  // The pattern runs from A to W and repeats every 23 bytes. As 23 shares no factor with a power
  // of two, a block of such a size that was lost or swapped would change the text. No escape
  // character occurs, so the document can't contain a marker by accident.
  for (std::size_t i = 0; i < document.size(); ++i)
    document[i] = static_cast<char>('A' + i % 23);
  test_support::TempDir dir;
  const std::string path = writeIn(dir, "job", kPstopsHeader + document + kPstopsTrailer);
  CVFileHandle job(std::fopen(path.c_str(), "rb"));
  CVFileHandle out(std::tmpfile());
  ASSERT_TRUE(CVCopyJobWithoutIncomingJobControl(job.get(), out.get()));
  std::fflush(out.get());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of three megabytes.
  EXPECT_TRUE(testsupport::contentsOf(out.get()) == document);
}

TEST(IncomingJobControl, LengthsOfHeaderAndJobEndLines) {
  EXPECT_EQ(CVIncomingJobControlHeaderLength(kPstopsHeader + kDocument), kPstopsHeader.size());
  // Cutting the last byte takes the line feed off the ENTER LANGUAGE line. A switch line that
  // isn't terminated does not complete a header, so the length is 0 and not the length of the part
  // seen so far.
  EXPECT_EQ(CVIncomingJobControlHeaderLength(kPstopsHeader.substr(0, kPstopsHeader.size() - 1)),
            0u);
  // The length counts from the first marker of the closing block to the end of the data, including
  // the final marker.
  EXPECT_EQ(CVIncomingJobControlTrailerLength(kDocument + kPstopsTrailer), kPstopsTrailer.size());
  EXPECT_EQ(CVIncomingJobControlTrailerLength(kDocument), 0u);
}

}  // namespace
