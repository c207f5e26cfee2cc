// The print stream: reading lines, copying up to a marker, encoded writes, which files it closes.
#include "CVPrintJob.h"
#include "PrinterStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using testsupport::contentsOf;
using testsupport::restOf;

namespace {

using testsupport::PrintTo;

const std::string& kUEL = test_support::kUniversalExit;

// Owns both files of a test and closes them at the end. It is declared before the job that uses
// them, so the job is destroyed while its files are still open.
struct Streams {
  std::FILE* in;
  std::FILE* out;
  explicit Streams(const std::string& input)
      : in(testsupport::openChunkedReader(input, 4096)), out(std::tmpfile()) {}
  // Takes over a reader that is already open, so a test can choose its own chunk size.
  Streams(std::FILE* input) : in(input), out(std::tmpfile()) {}
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
  }
  // A copy would close the same two files a second time.
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
};

// Stops at the first missing line. With readLine that means the end of the input;
// readLineWithEncoding also returns nothing for a line it can't decode, so this loop would end too
// early there.
std::vector<std::string> allLines(CVPrintJob& job) {
  std::vector<std::string> lines;
  while (auto line = job.readLine()) {
    lines.push_back(*line);
  }
  return lines;
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

class ReadLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, SplitsAfterEachLineFeed) {
  const auto& c = GetParam();
  Streams s(c.input);
  CVPrintJob job(s.in, s.out);
  EXPECT_EQ(allLines(job), c.lines);
  // Asking again after the end still gives nothing.
  EXPECT_EQ(job.readLine(), std::nullopt);
}

// Only a line feed ends a line, and it stays part of it. A carriage return is ordinary text, so
// "a\rb\n" is one line. A last line without a line feed is still returned, but an empty input
// gives no line at all. The row with a NUL byte passes the length 4, because the string would
// otherwise end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadLine,
    ::testing::Values(LineCase{"crlfThenNoFinalLineFeed", "A\r\nB", {"A\r\n", "B"}},
                      LineCase{"empty", "", {}}, LineCase{"emptyLines", "\n\n", {"\n", "\n"}},
                      LineCase{"loneCarriageReturn", "a\rb\n", {"a\rb\n"}},
                      LineCase{"nulBytes", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
                      LineCase{"longerThanTheFirstBuffer",
                               std::string(1000, 'x') + "\n",
                               {std::string(1000, 'x') + "\n"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A line that can't be decoded and the end of the input both come back as nothing. The third call
// shows the difference: the bad line was used up, and reading goes on with the one after it.
TEST(PrintJob, InvalidUTF8LineIsNothingButIsConsumed) {
  Streams s(std::string("ok\n\xff\xfe\nnext\n"));
  CVPrintJob job(s.in, s.out);
  EXPECT_EQ(job.readLineWithEncoding(CVStringEncoding::UTF8), "ok\n");
  EXPECT_EQ(job.readLineWithEncoding(CVStringEncoding::UTF8), std::nullopt);
  EXPECT_EQ(job.readLineWithEncoding(CVStringEncoding::UTF8), "next\n");
  EXPECT_EQ(job.readLineWithEncoding(CVStringEncoding::UTF8), std::nullopt);
}

// The single Latin-1 byte E9 comes back as the two UTF-8 bytes of the same letter.
TEST(PrintJob, ReadsLatin1LinesAsText) {
  Streams s(std::string("caf\xe9\n"));
  CVPrintJob job(s.in, s.out);
  EXPECT_EQ(job.readLineWithEncoding(CVStringEncoding::ISOLatin1), "caf\u00e9\n");
}

// One search: copied is what must reach the output, rest is what must stay unread behind the
// marker.
struct MarkerCase {
  const char* name;
  std::string input;
  std::string marker;
  bool found;
  std::string copied;
  std::string rest;
};

class PassThrough : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(PassThrough, CopiesUpToAndIncludingTheMarker) {
  const auto& c = GetParam();
  // Three bytes per read, so that markers straddle the stream's refills.
  for (std::size_t chunk : {std::size_t{3}, std::size_t{4096}}) {
    Streams s(testsupport::openChunkedReader(c.input, chunk));
    CVPrintJob job(s.in, s.out);
    EXPECT_EQ(job.passDataThroughUntilMarker(c.marker), c.found) << "chunk " << chunk;
    EXPECT_EQ(contentsOf(s.out), c.copied) << "chunk " << chunk;
    // Nothing past the marker may be consumed, even if it was in the same chunk, since the next
    // reader carries on from here.
    EXPECT_EQ(restOf(s.in), c.rest) << "chunk " << chunk;
  }
}

// When no marker is found, everything is still copied, including the start of one cut off by the
// end of the input. The overlapping rows catch a search that starts from scratch after a mismatch:
// in "aaab!" with the marker "aab", the third a breaks the match, yet the last two a's already
// begin the next one, which ends at the b. In "ababac!" the second b fails against c, but "ab"
// remains matched.
INSTANTIATE_TEST_SUITE_P(
    Table, PassThrough,
    ::testing::Values(MarkerCase{"header", "%!prefix\n" + kUEL + "@PJL\n", kUEL, true,
                                 "%!prefix\n" + kUEL, "@PJL\n"},
                      MarkerCase{"atTheStart", kUEL + "@PJL\n", kUEL, true, kUEL, "@PJL\n"},
                      MarkerCase{"missing", "no marker here\n", kUEL, false, "no marker here\n",
                                 ""},
                      MarkerCase{"truncated", "abc\x1b%-12345", kUEL, false, "abc\x1b%-12345", ""},
                      MarkerCase{"empty", "", kUEL, false, "", ""},
                      MarkerCase{"repeatedFirstByte", "\x1b\x1b%-12345X@PJL\n", kUEL, true,
                                 "\x1b\x1b%-12345X", "@PJL\n"},
                      MarkerCase{"brokenMatchThenMarker", "\x1b%-123\x1b%-12345X@", kUEL, true,
                                 "\x1b%-123\x1b%-12345X", "@"},
                      MarkerCase{"overlappingPrefix", "aaab!", "aab", true, "aaab", "!"},
                      MarkerCase{"overlappingLonger", "ababac!", "abac", true, "ababac", "!"},
                      MarkerCase{"singleByte", "xyz", "y", true, "xy", "z"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PrintJob, MarkerStringIsEncodedFirst) {
  // The literal is split in two because c and d are hex digits and would otherwise be read as part
  // of the escape.
  Streams s(
      std::string("ab\xe9"
                  "cd"));
  CVPrintJob job(s.in, s.out);
  // The letter is two bytes in UTF-8 but one in Latin-1. The input holds only the byte E9, so
  // searching for the text without encoding it would find nothing.
  EXPECT_TRUE(
      job.passDataThroughUntilMarkerStringWithEncoding("\u00e9", CVStringEncoding::ISOLatin1));
  EXPECT_EQ(contentsOf(s.out), "ab\xe9");
}

TEST(PrintJob, WritesEncodedTextAndNothingForUnencodableText) {
  Streams s(std::string(""));
  CVPrintJob job(s.in, s.out);
  job.writeData("");
  job.writeString("caf\u00e9|");
  job.writeStringWithEncoding("\u00e9|", CVStringEncoding::ISOLatin1);
  // ASCII has no such letter, and Latin-1 has no euro sign for the next call. The whole string is
  // dropped, including the bar that could have been encoded; no substitute is written.
  job.writeStringWithEncoding("\u00e9|", CVStringEncoding::ASCII);
  job.writeStringWithEncoding("\u20ac|", CVStringEncoding::ISOLatin1);
  job.writeData(std::string("\0\xff", 2));
  // The ten bytes are six for the UTF-8 text with its bar, two for the Latin-1 text with its bar,
  // and the two raw bytes, of which the NUL must not cut the write short.
  EXPECT_EQ(contentsOf(s.out), std::string("caf\xc3\xa9|\xe9|\0\xff", 10));
}

// Querying the descriptor flags fails once the descriptor is closed and changes nothing while it
// is open.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

struct CloseCase {
  bool closeInput;
  bool closeOutput;
};

void PrintTo(const CloseCase& row, std::ostream* os) {
  *os << "closeInput " << row.closeInput << " closeOutput " << row.closeOutput;
}

class CloseWhenDone : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseWhenDone, ClosesOnlyTheFilesItWasGiven) {
  const auto& c = GetParam();
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  // The descriptor numbers are noted in advance, because a FILE may no longer be touched after it
  // has been closed.
  const int inFd = ::fileno(in);
  const int outFd = ::fileno(out);
  {
    // The job closes its files when it is destroyed at the end of this block. No other file may be
    // opened between there and the checks, or it could get the freed number and look like the old
    // one.
    auto job = CVPrintJob::printJobWithFiles(in, c.closeInput, out, c.closeOutput);
    job->writeString("x");
  }
  EXPECT_EQ(isOpen(inFd), !c.closeInput);
  EXPECT_EQ(isOpen(outFd), !c.closeOutput);
  // The text can only be read back if the output was left open; the test then has to close that
  // file itself.
  if (!c.closeOutput) {
    EXPECT_EQ(contentsOf(out), "x");
    std::fclose(out);
  }
  if (!c.closeInput) {
    std::fclose(in);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CloseWhenDone,
                         ::testing::Values(CloseCase{false, false}, CloseCase{true, false},
                                           CloseCase{false, true}, CloseCase{true, true}));

TEST(PrintJob, CarriesTheOptions) {
  testsupport::ScopedEnv noPPD("PPD", std::nullopt);
  Streams s(std::string(""));
  auto job = CVPrintJob::printJobWithInputFileOutputFile(s.in, s.out);
  // A new job has no options until some are set.
  EXPECT_EQ(job->printOptions(), nullptr);
  auto options = std::make_shared<CVPrintOptions>("copies..n.=2");
  job->setPrintOptions(options);
  EXPECT_EQ(job->printOptions(), options);
  // The option is found under the plain key "copies", and its value is an integer, not the text
  // "2".
  EXPECT_EQ(job->printOptions()->valueForKey("copies"), CVOptionValue::integer(2));
}

}  // namespace
