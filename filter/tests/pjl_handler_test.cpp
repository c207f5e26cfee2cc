// The PJL header walker: which lines the rules see and how their edits land in the output.
#include "CVPJLHandler.h"
#include "PrinterStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using testsupport::contentsOf;
using testsupport::restOf;

namespace {

using testsupport::PrintTo;

const std::string& kUEL = test_support::kUniversalExit;
const std::string kJobName = "@PJL JOB NAME = \"report\" DISPLAY = \"7 alice report\"\n";
// This line ends in CR LF while its neighbours end in a bare LF, so tests that use it also check
// that line ends are kept as they were read.
const std::string kCollate = "@PJL COMMENT DSSC PRINT COLLATE=ON\r\n";
const std::string kEnter = "@PJL ENTER LANGUAGE = POSTSCRIPT\n";
const std::string kBody = "%!PS-Adobe-3.0\nshowpage\n";
// After the marker come four lines, and the rules are called once for each: the bare @PJL line,
// the job name, the COLLATE line and the language switch. The marker itself is not passed to them.
const std::string kHeader = kUEL + "@PJL\n" + kJobName + kCollate + kEnter;

// What one walk leaves behind: output is everything written, rest is the input still unread.
// Together they show where the walk stopped.
struct Walk {
  std::string output;
  std::string rest;
};

Walk walk(const std::string& input, const CVPJLRule& rule) {
  std::FILE* in = testsupport::openChunkedReader(input, 4096);
  std::FILE* out = std::tmpfile();
  // The job closes the input when it goes away but leaves the output alone. It therefore has to
  // live until restOf has read the input, while the output is closed by hand below.
  auto job = CVPrintJob::printJobWithFiles(in, true, out, false);
  CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(job, rule);
  Walk result{contentsOf(out), restOf(in)};
  std::fclose(out);
  return result;
}

// A rule that makes no edit, for tests that are only about where the walk starts and stops.
const CVPJLRule kNoRule = [](CVPJLHandler&, const std::string&) {};

// Bytes in front of the marker are copied without being shown to the rules. The walk ends right
// after the switch line and doesn't read further, so the caller finds the document intact in the
// input.
TEST(PJLHandler, RuleThatDoesNothingReproducesTheHeaderAndStopsAtTheLanguageSwitch) {
  const Walk result = walk("junk" + kHeader + kBody, kNoRule);
  EXPECT_EQ(result.output, "junk" + kHeader);
  EXPECT_EQ(result.rest, kBody);
}

struct EditCase {
  const char* name;
  std::function<void(CVPJLHandler&)> edit;  // applied to the COLLATE line only
  std::string collateOutput;                // what stands in its place
};

class Edits : public ::testing::TestWithParam<EditCase> {};

// The edits are made while the handler stands on the COLLATE line. The lines before and after it
// are compared too, so an edit that leaked to a neighbour would fail the row.
TEST_P(Edits, AreWrittenInTheirOrderAroundTheLine) {
  const auto& c = GetParam();
  const Walk result = walk(kHeader + kBody, [&](CVPJLHandler& handler, const std::string& line) {
    if (line == kCollate) {
      c.edit(handler);
    }
  });
  EXPECT_EQ(result.output, kUEL + "@PJL\n" + kJobName + c.collateOutput + kEnter);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Edits,
    ::testing::Values(EditCase{"twoInsertionsTwoAdditions",
                               [](CVPJLHandler& h) {
                                 // The calls alternate between the two sides on purpose. Each side
                                 // keeps its own call order: B1, B2, the line itself, A1, A2. An
                                 // insertion goes next to the line, behind earlier insertions, and
                                 // not in front of them.
                                 h.addLineAfterCurrentLine("A1\n");
                                 h.insertLineBeforeCurrentLine("B1\n");
                                 h.addLineAfterCurrentLine("A2\n");
                                 h.insertLineBeforeCurrentLine("B2\n");
                               },
                               "B1\nB2\n" + kCollate + "A1\nA2\n"},
                      EditCase{"removePlusInsert",
                               [](CVPJLHandler& h) {
                                 // Removing takes away only the line itself. Text inserted around
                                 // it is still written, even when the insertion comes after the
                                 // removal.
                                 h.removeCurrentLine();
                                 h.insertLineBeforeCurrentLine("B\n");
                               },
                               "B\n"},
                      EditCase{"replaceThenRemove",
                               [](CVPJLHandler& h) {
                                 // Removal wins over replacement whichever comes first; the next
                                 // row has the opposite order and the same empty result.
                                 h.replaceCurrentLine("R\n");
                                 h.removeCurrentLine();
                               },
                               ""},
                      EditCase{"removeThenReplace",
                               [](CVPJLHandler& h) {
                                 h.removeCurrentLine();
                                 h.replaceCurrentLine("R\n");
                               },
                               ""},
                      EditCase{"lastReplacementWins",
                               [](CVPJLHandler& h) {
                                 // A second replacement overwrites the first and isn't added to
                                 // it.
                                 h.replaceCurrentLine("R1\n");
                                 h.replaceCurrentLine("R2\n");
                               },
                               "R2\n"},
                      EditCase{"dsscForms",
                               [](CVPJLHandler& h) {
                                 // These forms put the DSSC prefix in front of the formatted text
                                 // and CR LF behind it. All three edits hit the same line, so the
                                 // output order is the inserted line, the replacement, then the
                                 // added line, although the replacement is requested last.
                                 h.insertDSSCLineBeforeCurrentLineWithFormat("FORCE_DEVICECOLOR=%d",
                                                                             1);
                                 h.addDSSCLineAfterCurrentLineWithFormat("PRIVPRINT=%@", "4711");
                                 // An optional without a value is written as (null), and the line
                                 // is still produced.
                                 h.replaceCurrentLineWithDSSCLineWithFormat(
                                     "ACCESSCODE=%@", std::optional<CVOptionValue>());
                               },
                               "@PJL COMMENT DSSC PRINT FORCE_DEVICECOLOR=1\r\n@PJL COMMENT DSSC "
                               "PRINT ACCESSCODE=(null)\r\n"
                               "@PJL COMMENT DSSC PRINT PRIVPRINT=4711\r\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What a rule can learn about one line. The defaulted comparison lets whole vectors be compared in
// a single expectation.
struct Seen {
  std::string line;
  bool isDSSC;
  std::optional<std::string> command;
  bool operator==(const Seen&) const = default;
};

// Runs a walk only for what the rule sees and drops its output. The handler is asked during the
// callback because its answers concern the line it stands on at that moment.
std::vector<Seen> seenLines(const std::string& header) {
  std::vector<Seen> seen;
  walk(header, [&](CVPJLHandler& handler, const std::string& line) {
    seen.push_back({line, handler.currentLineIsDSSC(), handler.DSSCCommand()});
  });
  return seen;
}

// The prefix includes the space after PRINT, which is why PRINTMODE=NORMAL doesn't count and gives
// no command. The command keeps the line end: with nothing after the space it is just a line feed,
// not an absent value. The last comment has no line feed of its own, so the switch text behind it
// becomes part of the same line and of its command.
TEST(PJLHandler, DSSCCommandIsTheTextBehindThePrefix) {
  const std::string header = kUEL + "@PJL\n" +
                             "@PJL COMMENT DSSC PRINT ACCESSCODE=\r\n"
                             "@PJL COMMENT DSSC BOX BOX=1\r\n"
                             "@PJL COMMENT DSSC PRINTMODE=NORMAL\n"
                             "@PJL COMMENT DSSC PRINT \n"
                             "@PJL COMMENT DSSC PRINT DOCUMENTTYPE=ADVANCED" +
                             kEnter;
  const std::vector<Seen> expected = {
      {"@PJL\n", false, std::nullopt},
      {"@PJL COMMENT DSSC PRINT ACCESSCODE=\r\n", true, "ACCESSCODE=\r\n"},
      {"@PJL COMMENT DSSC BOX BOX=1\r\n", false, std::nullopt},
      {"@PJL COMMENT DSSC PRINTMODE=NORMAL\n", false, std::nullopt},
      {"@PJL COMMENT DSSC PRINT \n", true, "\n"},
      {"@PJL COMMENT DSSC PRINT DOCUMENTTYPE=ADVANCED" + kEnter, true,
       "DOCUMENTTYPE=ADVANCED" + kEnter},
  };
  // The last line does not begin with the language switch, so the walk runs to the end.
  EXPECT_EQ(seenLines(header), expected);
}

// The two answers come from different texts. COLLATE was DSSC when read, so after the replacement
// it still is, and its command is the new X=1. The job name line wasn't, so replacing it with a
// DSSC line leaves the answer at false and the command absent.
TEST(PJLHandler, DSSCnessIsDecidedOnTheLineAsReadAndTheCommandOnTheLineAsItIs) {
  std::vector<Seen> seen;
  walk(kHeader, [&](CVPJLHandler& handler, const std::string& line) {
    if (line == kCollate) {
      handler.replaceCurrentLine("@PJL COMMENT DSSC PRINT X=1\r\n");
    } else if (line == kJobName) {
      handler.replaceCurrentLine("@PJL COMMENT DSSC PRINT Y=2\r\n");
    } else {
      // Lines that were not replaced are left out of the record.
      return;
    }
    // Asked after the replacement, while line still holds the text as read; that is why the
    // expected rows carry the old lines.
    seen.push_back({line, handler.currentLineIsDSSC(), handler.DSSCCommand()});
  });
  const std::vector<Seen> expected = {
      {kJobName, false, std::nullopt},
      {kCollate, true, "X=1\r\n"},
  };
  EXPECT_EQ(seen, expected);
}

// The byte E9 followed by a quote is not valid UTF-8. The rules get a readable substitute so they
// can still match the line, but the output must carry the original single byte, not the three
// bytes of U+FFFD.
TEST(PJLHandler, InvalidUTF8LineReachesTheRulesAndKeepsItsBytes) {
  const std::string bad = "@PJL SET JOBATTR=\"caf\xe9\"\n";
  const std::string header = kUEL + "@PJL\n" + bad + kCollate + kEnter;
  std::vector<std::string> lines;
  const Walk result = walk(header + kBody, [&](CVPJLHandler& handler, const std::string& line) {
    lines.push_back(line);
    // This insertion in front of COLLATE lands behind the addition made after the previous line,
    // so edits of neighbouring lines come out in line order: the broken line, COPIES,
    // FORCE_DEVICECOLOR, COLLATE.
    if (line == kCollate) {
      handler.insertDSSCLineBeforeCurrentLineWithFormat("FORCE_DEVICECOLOR=%d", 0);
    }
    if (line.starts_with("@PJL SET JOBATTR")) {
      handler.addLineAfterCurrentLine("@PJL SET COPIES = 2\r\n");
    }
  });
  EXPECT_EQ(result.output, kUEL + "@PJL\n" + bad + "@PJL SET COPIES = 2\r\n" +
                               "@PJL COMMENT DSSC PRINT FORCE_DEVICECOLOR=0\r\n" + kCollate +
                               kEnter);
  // The rules read the broken byte as U+FFFD.
  EXPECT_EQ(lines, (std::vector<std::string>{"@PJL\n", "@PJL SET JOBATTR=\"caf\xEF\xBF\xBD\"\n",
                                             kCollate, kEnter}));
  EXPECT_EQ(result.rest, kBody);
}

// Once a rule replaces the line, the original bytes no longer count: only the new text is written.
TEST(PJLHandler, InvalidUTF8LineReplacedByTheRulesIsWrittenAsReplaced) {
  const std::string bad = "@PJL SET JOBATTR=\"\xff\"\n";
  const Walk result = walk(kUEL + "@PJL\n" + bad + kEnter + kBody,
                           [&](CVPJLHandler& handler, const std::string& line) {
                             if (line.starts_with("@PJL SET JOBATTR")) {
                               handler.replaceCurrentLine("@PJL SET JOBATTR=\"x\"\n");
                             }
                           });
  EXPECT_EQ(result.output, kUEL + "@PJL\n@PJL SET JOBATTR=\"x\"\n" + kEnter);
}

// The switch is recognised although the line can't be decoded cleanly. Otherwise the walk would
// run on into the document and treat its lines as PJL.
TEST(PJLHandler, InvalidUTF8LanguageSwitchStillEndsTheWalk) {
  const std::string enter = "@PJL ENTER LANGUAGE = POSTSCRIPT \xff\n";
  const Walk result = walk(kUEL + "@PJL\n" + enter + kBody, kNoRule);
  EXPECT_EQ(result.output, kUEL + "@PJL\n" + enter);
  EXPECT_EQ(result.rest, kBody);
}

// Removing the switch line takes it out of the output, but the walk still ends there and the body
// stays unread.
TEST(PJLHandler, RemovedLanguageSwitchStillEndsTheWalk) {
  const Walk result = walk(kHeader + kBody, [](CVPJLHandler& handler, const std::string& line) {
    if (line == kEnter) {
      handler.removeCurrentLine();
    }
  });
  EXPECT_EQ(result.output, kUEL + "@PJL\n" + kJobName + kCollate);
  EXPECT_EQ(result.rest, kBody);
}

// A line that becomes a switch through an edit ends the walk as well. The original switch line was
// never reached, so it is still in the input, in front of the body.
TEST(PJLHandler, ReplacementThatSwitchesLanguageEndsTheWalk) {
  const Walk result = walk(kHeader + kBody, [](CVPJLHandler& handler, const std::string& line) {
    if (line == kCollate) {
      handler.replaceCurrentLine("@PJL ENTER LANGUAGE = PCL\n");
    }
  });
  EXPECT_EQ(result.output, kUEL + "@PJL\n" + kJobName + "@PJL ENTER LANGUAGE = PCL\n");
  EXPECT_EQ(result.rest, kEnter + kBody);
}

// The input looks like PJL, but without the marker it is passed on as plain data.
TEST(PJLHandler, WithoutMarkerEverythingIsCopiedAndNoRuleRuns) {
  bool called = false;
  const std::string input = "@PJL JOB\n%!PS\n";
  const Walk result = walk(input, [&](CVPJLHandler&, const std::string&) { called = true; });
  EXPECT_EQ(result.output, input);
  EXPECT_FALSE(called);
}

TEST(PJLHandler, WithoutLanguageSwitchTheWalkRunsToTheEnd) {
  const std::string header = kUEL + "@PJL\n" + kCollate + "@PJL EOJ";
  std::size_t calls = 0;
  const Walk result = walk(header, [&](CVPJLHandler&, const std::string&) { ++calls; });
  EXPECT_EQ(result.output, header);
  // The three calls are for the bare @PJL line, COLLATE and the EOJ line, which counts although no
  // line feed follows it.
  EXPECT_EQ(calls, 3u);
}

TEST(PJLHandler, FormatsDSSCLines) {
  EXPECT_EQ(CVPJLHandler::formatDSSCLine("FORCE_DEVICECOLOR=%d", 1),
            "@PJL COMMENT DSSC PRINT FORCE_DEVICECOLOR=1\r\n");
  // An empty string leaves nothing behind the equals sign, whereas a missing value, as in the next
  // check, becomes (null).
  EXPECT_EQ(CVPJLHandler::formatDSSCLine("DOMAINNAME=%@", ""),
            "@PJL COMMENT DSSC PRINT DOMAINNAME=\r\n");
  EXPECT_EQ(CVPJLHandler::formatDSSCLine("USERLOGIN=%@", std::nullopt),
            "@PJL COMMENT DSSC PRINT USERLOGIN=(null)\r\n");
  // Arguments are used up in the order of the placeholders: the text for %@ first, then the number
  // for %d.
  const CVFormatArgument arguments[] = {CVFormatArgument("Standard"), CVFormatArgument(2)};
  EXPECT_EQ(CVPJLHandler::formatDSSCLineArguments("%@ %d", arguments),
            "@PJL COMMENT DSSC PRINT Standard 2\r\n");
}

}  // namespace
