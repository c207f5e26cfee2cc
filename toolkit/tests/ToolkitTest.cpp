// The toolkit tool on documents of our own, its output rendered by Ghostscript.
#include "ChildProcess.h"
#include "DscDocument.h"
#include "PpdCodes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;
using test_support::readFile;
using test_support::runChild;
using test_support::TempDir;
using test_support::writeFile;

namespace {

// Channels run from 0 to 1, as setrgbcolor takes them; Page::at brings the rendered bytes to the
// same scale.
struct Rgb {
  double r, g, b;
};

constexpr Rgb kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1}, kYellow{1, 1, 0}, kCyan{0, 1, 1},
    kMagenta{1, 0, 1};

// An A4 document whose pages each fill the box (100,100)-(495,742) with one colour; no colour
// leaves a page blank.
std::string colourDocument(const std::vector<std::optional<Rgb>>& pages) {
  // B takes its colour from the stack and fills from (100,100), 395 wide and 642 high, hence up to
  // (495,742). The page count is left to the trailer, where the loop's result is written.
  std::string ps =
      "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%DocumentMedia: A4 595 842 0 () ()\n%%EndComments\n"
      "%%BeginProlog\n/B { setrgbcolor 100 100 395 642 rectfill } bind def\n%%EndProlog\n"
      "%%BeginSetup\n<</PageSize[595 842]>>setpagedevice\n%%EndSetup\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // Label and number are the same, which is the form pageSetup searches for further down.
    ps += "%%Page: " + n + " " + n + "\n%%BeginPageSetup\n%%EndPageSetup\n";
    if (pages[i]) {
      ps += std::to_string(pages[i]->r) + " " + std::to_string(pages[i]->g) + " " +
            std::to_string(pages[i]->b) + " B\n";
    }
    // A page without a colour still runs showpage, so it is printed blank and counts as a page.
    ps += "showpage\n";
  }
  ps += "%%Trailer\n%%Pages: " + std::to_string(pages.size()) + "\n%%EOF\n";
  return ps;
}

// One rendered page; coordinates in points from the lower-left corner, as in PostScript.
struct Page {
  int width = 0, height = 0;
  double dpi = 0;
  // Three bytes a pixel, rows from the top of the page down, which is why at and ink turn y over.
  std::vector<std::uint8_t> rgb;

  // At 16 dots per inch the point (297, 421) falls in column 66, and in row 93 counted from the
  // bottom. The clamps keep a point on or past the edge inside the pixels; they need a page of at
  // least one pixel.
  Rgb at(double x, double y) const {
    const int px = std::clamp(static_cast<int>(x * dpi / 72), 0, width - 1);
    const int py = std::clamp(height - 1 - static_cast<int>(y * dpi / 72), 0, height - 1);
    const std::size_t i = (static_cast<std::size_t>(py) * width + px) * 3;
    return {rgb[i] / 255.0, rgb[i + 1] / 255.0, rgb[i + 2] / 255.0};
  }
  // The points' box of the pixels matching `ink`, and how many there are.
  struct Ink {
    int count = 0;
    // The box starts inside out, so the first matching pixel sets all four sides. With no match it
    // stays that way and would satisfy any "lies within" check, so look at count as well.
    double left = 1e9, bottom = 1e9, right = -1e9, top = -1e9;
  };
  template <typename Match>
  Ink ink(Match match) const {
    Ink found;
    for (int py = 0; py < height; ++py) {
      for (int px = 0; px < width; ++px) {
        const std::size_t i = (static_cast<std::size_t>(py) * width + px) * 3;
        if (!match(rgb[i], rgb[i + 1], rgb[i + 2])) {
          continue;
        }
        ++found.count;
        // Both coordinates are those of the pixel's lower-left corner. At 16 dots per inch a pixel
        // is 4.5 points wide, so right and top can fall short of the ink's real edge by that much.
        const double x = px * 72 / dpi;
        const double y = (height - 1 - py) * 72 / dpi;
        found.left = std::min(found.left, x);
        found.right = std::max(found.right, x);
        found.bottom = std::min(found.bottom, y);
        found.top = std::max(found.top, y);
      }
    }
    return found;
  }
};

// White, yellow and magenta fail this as well as blue: each has green or blue at full strength. So
// neither bare paper nor another sample colour counts as watermark ink.
bool reddish(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return r > 150 && g < 100 && b < 100;
}

// The sample colours and white differ from one another by a full 1 in at least one channel, so a
// tolerance of 0.2 cannot take one for another.
bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) < 0.2 && std::abs(a.g - b.g) < 0.2 && std::abs(a.b - b.b) < 0.2;
}

// Each test works in a directory of its own, with one input and one output name. A test that runs
// the tool several times must look at the output before the next run replaces it.
class ToolkitTest : public ::testing::Test {
 protected:
  ChildResult run(std::vector<std::string> arguments, const std::string& document,
                  std::optional<std::string> ppd = std::nullopt) {
    writeFile(input(), document);
    // Without this, a run that fails before writing would leave the previous run's output to be
    // checked in its place.
    fs::remove(output());
    // The stage's name must follow the tool's path, and the two files come last, so callers pass
    // just the stage and its options.
    arguments.insert(arguments.begin(), TOOLKIT_PATH);
    arguments.push_back(input().string());
    arguments.push_back(output().string());
    ChildOptions options;
    options.argv = arguments;
    options.env["PPD"] = ppd;
    return runChild(options);
  }

  // The pages of a document as Ghostscript draws them (16 dots per inch: a point is 2/9 dot).
  std::vector<Page> render(const fs::path& document, double dpi = 16) {
    ChildOptions options;
    const fs::path pattern = dir_.path() / "page-%03d.ppm";
    // The pages are read below until a number is missing. If a document of three pages followed
    // one of four, the old page-004.ppm would be taken for its fourth page.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().extension() == ".ppm") {
        fs::remove(entry.path());
      }
    }
    // The resolution goes to Ghostscript as a whole number, while Page keeps the value given. Pass
    // a whole number, or the coordinates will not fit the pixels.
    options.argv = {GHOSTSCRIPT,
                    "-q",
                    "-dSAFER",
                    "-dBATCH",
                    "-dNOPAUSE",
                    "-sDEVICE=ppmraw",
                    "-r" + std::to_string(static_cast<int>(dpi)),
                    "-sOutputFile=" + pattern.string(),
                    document.string()};
    const ChildResult result = runChild(options);
    // A failure here does not stop the function: the pages that were written are still returned,
    // and the caller's page count check comes on top.
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err << result.out;
    std::vector<Page> pages;
    for (int n = 1;; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "page-%03d.ppm", n);
      const fs::path path = dir_.path() / name;
      if (!fs::exists(path)) {
        break;
      }
      const std::string data = readFile(path);
      Page page;
      page.dpi = dpi;
      // "P6", width, height, maximum, each after blanks or "#" comments, then one blank.
      std::size_t at = 2;
      int fields[3] = {0, 0, 0};
      for (int& field : fields) {
        // A comment is skipped up to its line end, which the next turn takes as a blank. If there
        // is no line end, find gives npos, both loops stop and the header check below fails on the
        // missing maximum.
        while (at < data.size() &&
               (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#')) {
          if (data[at] == '#') {
            at = data.find('\n', at);
          } else {
            ++at;
          }
        }
        while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) {
          field = field * 10 + (data[at++] - '0');
        }
      }
      page.width = fields[0];
      page.height = fields[1];
      // A maximum of 255 means one byte per channel, which the indexing in Page relies on. A bad
      // header adds a failure and ends the reading with the pages found so far.
      if (data.compare(0, 2, "P6") != 0 || fields[2] != 255) {
        ADD_FAILURE() << "not a PPM: " << path;
        break;
      }
      // Exactly one blank is stepped over here. Skipping more would eat pixels, since a colour
      // byte can have the same value as a space or a line end.
      const std::size_t consumed = at;
      page.rgb.assign(data.begin() + consumed + 1, data.end());
      // This size is what keeps the indexes in at and ink inside the data.
      EXPECT_EQ(page.rgb.size(), static_cast<std::size_t>(page.width) * page.height * 3);
      pages.push_back(std::move(page));
    }
    return pages;
  }

  fs::path input() const { return dir_.path() / "in.ps"; }
  fs::path output() const { return dir_.path() / "out.ps"; }

  TempDir dir_;
};

// The size is fixed at 40 because the boxes and ink counts expected below were measured out for
// it. The result holds the stage and its options; ToolkitTest::run adds the tool and the files.
std::vector<std::string> watermark(const std::string& order, const std::string& angle,
                                   const std::string& position,
                                   const std::string& colour = "255,0,0",
                                   const std::string& text = "NUBIS",
                                   const std::string& font = "Helvetica") {
  return {"watermark", order,        "--font", font,     "--angle", angle,    "--colour",
          colour,      "--position", position, "--size", "40",      "--text", text};
}

TEST_F(ToolkitTest, WatermarkInkLiesInItsTurnedBoxOnEveryPage) {
  // The text box (about 125 by 48 points for "NUBIS" at 40) turned about its lower-left corner.
  struct Case {
    const char* angle;
    double left, bottom, right, top;
  };
  // The text is allowed 140 points of length and 48 of height. Turned by 90 it runs up from the
  // corner and its height goes to the left: x 152 to 200, y 300 to 440. Turned by -90 it runs down
  // and its height goes to the right: x 200 to 248, y 160 to 300.
  const Case cases[] = {
      {"0", 200, 300, 200 + 140, 300 + 48},
      {"90", 200 - 48, 300, 200, 300 + 140},
      {"-90", 200, 300 - 140, 200 + 48, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    // The pages are blank, so whatever red is found comes from the watermark. Three of them show
    // that procedures installed once in the setup draw on each page.
    const ChildResult result = run(watermark("--above", c.angle, "200,300"),
                                   colourDocument({std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto pages = render(output());
    ASSERT_EQ(pages.size(), 3u);
    for (const Page& page : pages) {
      const auto ink = page.ink(reddish);
      // The ink must be there before its box means anything: on an empty page the four bounds
      // below would hold.
      EXPECT_GT(ink.count, 40);
      const double slack = 6;  // a dot and a half
      EXPECT_GE(ink.left, c.left - slack);
      EXPECT_LE(ink.right, c.right + slack);
      EXPECT_GE(ink.bottom, c.bottom - slack);
      EXPECT_LE(ink.top, c.top + slack);
      // The text fills most of its box's long side.
      const bool upright = std::string(c.angle) == "0";
      // About 125 points are expected, so text drawn much too small or cut off fails here although
      // it lies inside the box.
      EXPECT_GT(upright ? ink.right - ink.left : ink.top - ink.bottom, 90);
    }
  }
}

TEST_F(ToolkitTest, AboveCoversThePageAndBelowHidesUnderIt) {
  for (const char* order : {"--above", "--below"}) {
    SCOPED_TRACE(order);
    // Blue fills (100,100)-(495,742); the text sits inside it.
    const ChildResult result = run(watermark(order, "0", "200,300"), colourDocument({kBlue}));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto pages = render(output());
    ASSERT_EQ(pages.size(), 1u);
    // The text starts at (200,300) and is about 125 by 48 points, well inside the blue. The fill
    // is opaque, so below the page not one red pixel may remain.
    const int red = pages[0].ink(reddish).count;
    if (std::string(order) == "--above") {
      EXPECT_GT(red, 40);
    } else {
      EXPECT_EQ(red, 0);
    }
    // This point is clear of the text and must be blue in both orders, which shows that the page's
    // own content was still drawn.
    EXPECT_TRUE(near(pages[0].at(150, 600), kBlue));
  }
}

TEST_F(ToolkitTest, WatermarkColourScalesFontFallbackAndHostileText) {
  struct Case {
    const char* colour;
    const char* text;
    const char* font;
    bool red;
  };
  // "1,0,0" must print as full red, not as 1/255 of it. The unbalanced parentheses and the
  // backslash would end a PostScript string early if they went out unescaped, in the text and in
  // the font name alike. The euro sign has no code in ISO Latin-1, yet the rest of that text must
  // appear. The "e" is written as \x65 because a plain one would be read as a further digit of
  // \x9f.
  const Case cases[] = {
      {"1,0,0", "NUBIS", "Helvetica", true},
      {"255,0,0", "NUBIS", "NoSuchFont-Bold", true},
      {"0,0,0", "NUBIS", "Times-Roman", false},
      {"255,0,0", ") show quit (", "Helvetica", true},
      {"255,0,0", "back\\slash (open", ") cvn quit (", true},
      {"255,0,0", "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac", "Helvetica", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ChildResult result =
        run(watermark("--above", "0", "100,300", c.colour, c.text, c.font), colourDocument({{}}));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto pages = render(output());
    // A string that escaped its quotes would end the job before the page is drawn.
    ASSERT_EQ(pages.size(), 1u);
    // Both inks are measured: the expected colour must be present and the other absent, so text in
    // the wrong colour fails twice.
    const auto red = pages[0].ink(reddish);
    // The bytes are added as ints, so white gives 765 and does not wrap round to a small sum.
    const auto black = pages[0].ink([](auto r, auto g, auto b) { return r + g + b < 150; });
    EXPECT_GT((c.red ? red : black).count, 40);
    EXPECT_EQ((c.red ? black : red).count, 0);
  }
}

TEST_F(ToolkitTest, BookletPutsPagesInFoldingOrderOnEachSide) {
  // Six pages pad to eight: two sheets, four sides, each with a left and a right page.
  const std::vector<std::optional<Rgb>> six = {kRed, kGreen, kBlue, kYellow, kCyan, kMagenta};
  // White stands for a padding slot. It is a real colour and not an empty optional because the
  // sides below are dereferenced when compared.
  const std::optional<Rgb> blank = Rgb{1, 1, 1};
  struct Case {
    const char* ordering;
    std::vector<std::pair<std::optional<Rgb>, std::optional<Rgb>>> sides;
  };
  // Of eight slots the first sheet carries 8 and 1 on its front and 2 and 7 on its back, the
  // second 6 and 3, then 4 and 5. Pages 7 and 8 are padding, which gives blank and red, green and
  // blank, magenta and blue, yellow and cyan. Right to left swaps the two pages of each side and
  // keeps the order of the sides.
  const Case cases[] = {
      {"LTR", {{blank, kRed}, {kGreen, blank}, {kMagenta, kBlue}, {kYellow, kCyan}}},
      {"RTL", {{kRed, blank}, {blank, kGreen}, {kBlue, kMagenta}, {kCyan, kYellow}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordering);
    const ChildResult result = run({"booklet", "--pagesize", "A4", "--centremargin", "10",
                                    "--outermargin", "5", "--ordering", c.ordering},
                                   colourDocument(six), EXAMPLE_PPD);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto pages = render(output());
    ASSERT_EQ(pages.size(), 4u);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      // The A4 sheet is fed upright with the two pages across it: the left page lies in its
      // lower half, the right one in its upper half.
      EXPECT_EQ(pages[i].width, 132);
      // The points are the middles of the two halves: a quarter of 842 is about 210, three
      // quarters about 631. The width of 132 dots is 595 points at 16 dots per inch, so the sheet
      // itself is not turned.
      EXPECT_TRUE(near(pages[i].at(297, 210), *c.sides[i].first));
      EXPECT_TRUE(near(pages[i].at(297, 631), *c.sides[i].second));
      // The gutter stays white.
      EXPECT_TRUE(near(pages[i].at(297, 421), Rgb{1, 1, 1}));
    }
  }
  // The sheet's size and short-edge duplex come from the PPD.
  const std::string document = readFile(output());
  // The file is still that of the last case, RTL.
  EXPECT_NE(document.find("<</PageSize[595 842]/ImagingBBox null>>setpagedevice"),
            std::string::npos);
  // Ahead of the first page the code holds for the whole job. If it were missing, find would give
  // npos, larger than any position, so the comparison fails then too. "%%Pages:" does not match
  // the searched text because of its "s".
  EXPECT_LT(document.find("<</Duplex true/Tumble true>>setpagedevice"), document.find("%%Page:"));
}

// The text of page n's setup in a DSC document.
std::string pageSetup(const std::string& document, int n) {
  // The line end is part of the label, so page 1 is not confused with one numbered 10 or 11. The
  // stage has to number its output pages in sequence, label and number alike, for this to find
  // them.
  const std::string label = "%%Page: " + std::to_string(n) + " " + std::to_string(n) + "\n";
  const auto page = document.find(label);
  if (page == std::string::npos) {
    return {};
  }
  // Both searches run on from the page's label without stopping at the next page, so the page
  // asked for must have a setup of its own. The text returned starts with the opening comment and
  // stops before the closing one.
  const auto begin = document.find("%%BeginPageSetup", page);
  const auto end = document.find("%%EndPageSetup", page);
  if (begin == std::string::npos || end == std::string::npos) {
    return {};
  }
  return document.substr(begin, end - begin);
}

TEST_F(ToolkitTest, CoverSheetsTakeTheirPlacesAndAskForTheirPaper) {
  const std::vector<std::optional<Rgb>> three = {kRed, kGreen, kBlue};
  const std::optional<Rgb> blank = Rgb{1, 1, 1};
  struct Case {
    const char* front;
    const char* back;
    const char* duplex;
    std::vector<std::optional<Rgb>> pages;
    // Must be as long as pages, since both are read with the same index.
    std::vector<bool> cover;  // whether each page is on cover paper
  };
  // In the last case three pages become eight sides: the front cover's two blank sides, red and
  // green on one sheet, blue and a blank back on the next, and two blank sides for the back cover.
  // The blank behind blue is padding on body paper, hence its false.
  const Case cases[] = {
      // A blank front cover, then the body.
      {"noprint", "none", "none", {blank, kRed, kGreen, kBlue}, {true, false, false, false}},
      // The first and the last page on the covers.
      {"print1", "print1", "none", {kRed, kGreen, kBlue}, {true, false, true}},
      // Two-sided: each cover a sheet of its own, the body on its own sheets, the last page on
      // the back cover's outside.
      {"print1",
       "print1",
       "tumble",
       {kRed, blank, kGreen, blank, blank, kBlue},
       {true, true, false, false, true, true}},
      {"noprint",
       "noprint",
       "notumble",
       {blank, blank, kRed, kGreen, kBlue, blank, blank, blank},
       {true, true, false, false, false, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.front) + " " + c.back + " " + c.duplex);
    const ChildResult result =
        run({"coverpages", "--back-style", c.back, "--back-media", "Thick2", "--back-source",
             "Bypass", "--front-style", c.front, "--front-media", "Thick1", "--front-source",
             "Tray2", "--source", "AutoSelect", "--media", "Recycled", "--duplex", c.duplex},
            colourDocument(three), EXAMPLE_PPD);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto pages = render(output());
    ASSERT_EQ(pages.size(), c.pages.size());
    const std::string document = readFile(output());
    bool seenCover = false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(i);
      // The middle of the paper lies inside the filled box, so one point tells a coloured page
      // from a blank one.
      EXPECT_TRUE(near(pages[i].at(297, 421), *c.pages[i]));
      const std::string setup = pageSetup(document, static_cast<int>(i) + 1);
      if (c.cover[i]) {
        // The first cover page is a front one, and so is a later one in the first half of the job.
        // Of six sides, index 1 gives 2 < 3 and is the front cover's back; index 4 gives 5 < 3,
        // which is false, so it belongs to the back cover. Of three, index 2 gives 3 < 1: back
        // cover.
        const bool front = !seenCover || i + 1 < pages.size() / 2;
        EXPECT_NE(setup.find(front ? "<</MediaType(Thick1)>>setpagedevice"
                                   : "<</MediaType(Thick2)>>setpagedevice"),
                  std::string::npos)
            << setup;
        // Position 2 is the PPD's code for Tray2, the front's source, and 3 the one for Bypass,
        // the back's.
        EXPECT_NE(setup.find(front ? "/MediaPosition 2>>" : "/MediaPosition 3>>"),
                  std::string::npos)
            << setup;
      } else if (i > 0 && c.cover[i - 1]) {
        // Back to the body's paper after a cover.
        EXPECT_NE(setup.find("<</MediaType(Recycled)>>setpagedevice"), std::string::npos) << setup;
      }
      seenCover = seenCover || c.cover[i];
    }
  }
}

TEST_F(ToolkitTest, MalformedInputFailsWithAReason) {
  const std::string good = colourDocument({kRed, kGreen});
  std::string manyPages = "%!PS-Adobe-3.0\n%%EndComments\n";
  // The pages are empty, to reach the reader's limit on their number with a small document: 200001
  // lines of 12 bytes.
  for (int i = 0; i < 200001; ++i) {
    manyPages += "%%Page: 1 1\n";
  }
  manyPages += "%%EOF\n";
  struct Case {
    const char* name;
    std::string document;
    const char* reason;
  };
  // The binary case gives its length because a string made from the bare literal would end at the
  // leading zero byte and repeat the empty case. Cutting 20 bytes from the good document takes
  // %%EOF, the page count and the end of the trailer comment, leaving "%%Trail". In the last case
  // the %%EOF stands inside an embedded document that was never closed, so it does not end the
  // job.
  const Case cases[] = {
      {"empty", "", "not a DSC PostScript document"},
      {"not DSC", "%PDF-1.7\n%%EOF\n", "not a DSC PostScript document"},
      {"binary", std::string("\0\xff\x01%!PS", 8), "not a DSC PostScript document"},
      {"truncated", good.substr(0, good.size() - 20), "truncated"},
      {"no pages", "%!PS-Adobe-3.0\n%%EndComments\n%%Trailer\n%%EOF\n", "no pages"},
      {"page count claimed", "%!PS-Adobe-3.0\n%%Pages: 4000000000\n%%Page: 1 1\n%%EOF\n",
       "truncated"},
      {"too many pages", manyPages, "more than"},
      {"open embedded document", "%!PS-Adobe-3.0\n%%Page: 1 1\n%%BeginDocument: x\n%%EOF\n",
       "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = run(watermark("--above", "0", "1,1"), c.document);
    // A tool killed by a signal did not exit, so a crash is not mistaken for a refusal.
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    // One line: psfilter logs it as it stands.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

TEST_F(ToolkitTest, BadCommandLinesAreRefused) {
  const std::string doc = colourDocument({kRed});
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  };
  // Each command line has one thing wrong, except the last, which lacks both --outermargin and
  // --ordering. Its reason is matched just up to "missing --", so the test does not fix which of
  // them is named.
  const Case cases[] = {
      {{"stamp", "--x", "y"}, "unknown stage stamp"},
      {watermark("--above", "0", "1,1", "red"), "bad colour"},
      {watermark("--above", "0", "1,1", "0,0,256"), "bad colour"},
      {watermark("--above", "0", "1"), "bad position"},
      {watermark("--sideways", "0", "1,1"), "unexpected argument --sideways"},
      {{"booklet", "--pagesize", "B9", "--centremargin", "0", "--outermargin", "0", "--ordering",
        "LTR"},
       "unknown page size B9"},
      {{"booklet", "--pagesize", "A4", "--centremargin", "0", "--outermargin", "200", "--ordering",
        "LTR"},
       "margins leave no room"},
      {{"booklet", "--pagesize", "A4", "--centremargin", "0"}, "missing --"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const ChildResult result = run(c.arguments, doc);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    // An empty output file may be left behind, but no bytes in it. The existence test comes first
    // because file_size throws for a missing file.
    EXPECT_FALSE(fs::exists(output()) && fs::file_size(output()) > 0);
  }
}

// Pages short and long (the tool writes these in different ways) reach the output whole and in
// order, with only the watermark's procedures added to the setup.
TEST_F(ToolkitTest, EveryByteOfTheJobIsCarriedThrough) {
  std::string document = "%!PS-Adobe-3.0\n%%Pages: 4\n%%EndComments\n%%BeginSetup\n%%EndSetup\n";
  std::size_t n = 0;
  // Sixteen lines of 56 to 59 bytes come near a KiB, so 300 stands for 4800 lines or some 280,000
  // bytes. Short and long pages alternate, so a long piece written ahead of short ones still in
  // the buffer would show up as a change of order.
  for (const std::size_t kib : {0, 70, 1, 300}) {
    const std::string number = std::to_string(++n);
    document += "%%Page: " + number + " " + number + "\n";
    for (std::size_t line = 0; line < kib * 16; ++line) {
      document +=
          "% page " + number + " line " + std::to_string(line) + std::string(40, 'x') + "\n";
    }
    document += "showpage\n";
  }
  // What follows %%EOF is not PostScript but belongs to the job, and has to come through as well.
  document += "%%Trailer\n%%EOF\n\x1b%-12345X@PJL EOJ\n";

  const ChildResult result = run(watermark("--below", "0", "1,1"), document);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  std::string carried = readFile(output());
  const auto begin = carried.find("%%BeginResource: procset nubis-watermark");
  const std::string resourceEnd = "%%EndResource\n";
  // The document has no resource of its own, so the first end comment is the watermark's. With its
  // line end cut out too, what remains must be the input byte for byte.
  const auto end = carried.find(resourceEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  carried.erase(begin, end + resourceEnd.size() - begin);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both documents, hundreds of
  // kilobytes, on a failure.
  EXPECT_TRUE(carried == document) << "the job's bytes changed";
}

TEST_F(ToolkitTest, AnOutputThatCannotBeWrittenIsAFailure) {
  writeFile(input(), colourDocument({kRed, kGreen}));
  ChildOptions options;
  options.argv = watermark("--above", "0", "1,1");
  // The run helper is not used here, as it would pass the usual output file.
  options.argv.insert(options.argv.begin(), TOOLKIT_PATH);
  options.argv.push_back(input().string());
  // On Linux this device opens normally and refuses each write as if the disk were full. A job
  // this short may sit in the output's buffer until finish, so an error that comes as late as that
  // must be reported too.
  options.argv.push_back("/dev/full");
  const ChildResult result = runChild(options);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("/dev/full: No space left on device"), std::string::npos) << result.err;
}

TEST(DscReadTest, FindsPagesBehindAJobHeaderAndSkipsEmbeddedDocuments) {
  const std::string document =
      "\x1b%-12345X@PJL JOB\n%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%BeginSetup\n"
      "%%EndSetup\n%%Page: a 1\n%%BeginPageSetup\nx\n%%EndPageSetup\nbody\n%%BeginDocument: e\n"
      "%%Page: 1 1\n%%EndDocument\n%%Page: b 2\n%%PageBoundingBox: 0 0 1 1\nbody2\n"
      "%%BeginPageSetup\n%%EndPageSetup\n%%Trailer\n%%EOF\n\x1b%-12345X";
  const DscReadResult read = DscRead(document);
  ASSERT_TRUE(read.document) << read.error;
  const DscDocument& doc = *read.document;
  EXPECT_EQ(doc.begin, document.find("%!PS"));
  // The "%%Page: 1 1" between %%BeginDocument and %%EndDocument is not a page of the job.
  ASSERT_EQ(doc.pages.size(), 2u);
  EXPECT_EQ(document.substr(doc.pages[0].bodyBegin, 5), "body\n");
  // setupEnd is the start of the closing comment, so text inserted there still belongs to the page
  // setup.
  EXPECT_EQ(document.substr(doc.pages[0].setupEnd, 14), "%%EndPageSetup");
  // A page setup comment inside the content is the content's.
  EXPECT_EQ(document.substr(doc.pages[1].bodyBegin, 6), "body2\n");
  // 0 says that the page has no setup. The outline check in the fuzzer relies on the same meaning.
  EXPECT_EQ(doc.pages[1].setupEnd, 0u);
  // ApplyWatermark puts its procedures at this offset, so it has to lie before the comment and not
  // behind it.
  EXPECT_EQ(document.substr(doc.setupEnd, 10), "%%EndSetup");
  EXPECT_EQ(document.substr(doc.eofEnd), "\x1b%-12345X");
}

// A filter's page setup in front of the document's, each with its end line: the page's content
// starts behind the last. Page sizes come from a page's media, or its box where it names none.
TEST(DscReadTest, TakesTheLastPageSetupAndEachPagesOwnSize) {
  const std::string document =
      "%!PS-Adobe-3.0\n%%DocumentMedia: A4 595 842 0 () ()\n%%+ wide 842 595 0 () ()\n"
      "%%+ font Helvetica\n%%EndComments\n%%BeginProlog\n%%EndProlog\n"
      "%%Page: 1 1\n%%PageMedia: wide\n%%BeginPageSetup\n%%EndPageSetup\nsetup\n"
      "%%EndPageSetup\nbody\n"
      "%%Page: 2 2\n%%BeginPageSetup\n%%PageBoundingBox: 0 0 900 100\n%%EndPageSetup\nbody\n"
      "%%Page: 3 3\nbody\n%%EOF\n";
  const DscReadResult read = DscRead(document);
  ASSERT_TRUE(read.document) << read.error;
  const DscDocument& doc = *read.document;
  EXPECT_EQ(document.substr(doc.commentsEnd, 14), "%%BeginProlog\n");
  ASSERT_EQ(doc.pages.size(), 3u);
  EXPECT_EQ(document.substr(doc.pages[0].bodyBegin, 5), "body\n");
  // The setup begins right behind %%BeginPageSetup, where the first end line stands here, although
  // the content starts only after the second.
  EXPECT_EQ(document.substr(doc.pages[0].setupBegin, 14), "%%EndPageSetup");
  struct Size {
    double width, height;
  };
  // Page 1 names the "wide" media. Page 2 names none, and its box of 900 by 100 is set against the
  // default 595 by 842: the larger of each gives 900 by 842. Page 3 has neither and takes the
  // default.
  const Size sizes[] = {{842, 595}, {900, 842}, {595, 842}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(doc.pageSize(i));
    EXPECT_EQ(doc.pageSize(i)->width, sizes[i].width);
    EXPECT_EQ(doc.pageSize(i)->height, sizes[i].height);
  }
}

// The reader that takes the job a chunk at a time finds what the one over all of it finds, wherever
// the chunks cut the lines (one "%%" line longer than the part of it that is read).
TEST(DscReadTest, ReadingInChunksFindsTheSameOutline) {
  const std::string document =
      "junk\r\n%!PS-Adobe-3.0\r\n%%Pages: 2\r\n%%DocumentMedia: A4 595 842 0 () ()\r\n"
      "%%Title: " +
      std::string(100, 't') +
      "\r\n%%EndComments\r\n%%BeginSetup\r\n%%EndSetup\r\n"
      "%%Page: 1 1\r\n%%BeginPageSetup\r\n%%EndPageSetup\r\nx % y\r\n%%BeginDocument: e\r\n"
      "%%Page: 9 9\r\n%%EndDocument\r\n%%Page: 2 2\r\n%nope\r\n%%Trailer\r\n%%EOF\r\ntail";
  const DscLimits limits{100, 4, 40};
  const DscReadResult whole = DscRead(document, limits);
  ASSERT_TRUE(whole.document) << whole.error;
  // The whole reading is checked by itself first; otherwise two readings that both missed the
  // pages or the media would agree and pass.
  ASSERT_EQ(whole.document->pages.size(), 2u);
  ASSERT_TRUE(whole.document->media);
  // The chunks start one byte above the line limit of 40. Nineteen sizes in a row move the cuts
  // through the lines, also between CR and LF, and the title line of more than 100 bytes spans at
  // least two chunks.
  for (std::size_t chunk = 41; chunk < 60; ++chunk) {
    SCOPED_TRACE(chunk);
    const DscReadResult chunked = DscReadInChunks(document, chunk, limits);
    ASSERT_TRUE(chunked.document) << chunked.error;
    const DscDocument& a = *whole.document;
    const DscDocument& b = *chunked.document;
    EXPECT_EQ(
        std::make_tuple(a.begin, a.commentsEnd, a.headerEnd, a.setupEnd, a.trailerBegin, a.eofEnd),
        std::make_tuple(b.begin, b.commentsEnd, b.headerEnd, b.setupEnd, b.trailerBegin, b.eofEnd));
    ASSERT_EQ(b.pages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::make_tuple(a.pages[i].begin, a.pages[i].labelEnd, a.pages[i].setupBegin,
                                a.pages[i].setupEnd, a.pages[i].bodyBegin, a.pages[i].end),
                std::make_tuple(b.pages[i].begin, b.pages[i].labelEnd, b.pages[i].setupBegin,
                                b.pages[i].setupEnd, b.pages[i].bodyBegin, b.pages[i].end));
    }
    ASSERT_TRUE(b.media);
    EXPECT_EQ(b.media->width, 595);
  }
}

// Multi-line code, "*"-lines inside it, CR LF line ends and look-alike lines around the choices.
constexpr std::string_view kSmallPpd =
    "*PPD-Adobe: \"4.3\"\r\n"
    "*% *Duplex DuplexTumble: \"comment\"\r\n"
    "*OpenUI *Duplex/2-Sided: PickOne\r\n"
    "*DefaultDuplex: None\r\n"
    "*Duplex None/Off: \"\"\r\n"
    "*Duplex DuplexTumble/Short Edge: \"<</Duplex true\r\n"
    "*MediaType Thick1: pop\r\n"
    "/Tumble true>> setpagedevice\"\r\n"
    "*End\r\n"
    "*CloseUI: *Duplex\r\n"
    "*MediaType Thick1/Thick 1: \"(Thick1)\"\r\n"
    "*MediaType Symbolic: ^SomeSymbol\r\n"
    "*PageSize Odd/Odd size: \"odd\"\r\n"
    "*PaperDimension Odd/Odd size: \"300.5 400\"\r\n"
    "*PaperDimension Orphan: \"100 100\"\r\n"
    "*PageSize A4/A4: \"a4\"\r\n"
    "*PaperDimension A4/A4: \"not numbers\"\r\n";

TEST(PpdCodesTest, FindsChoicesCodeAndSizes) {
  const PpdCodes ppd = PpdCodes::fromText(std::string(kSmallPpd));
  ASSERT_TRUE(ppd.loaded());
  struct Case {
    const char* option;
    const char* choice;
    const char* code;  // between the feature comments; empty: no code
  };
  // The look-alike *MediaType line stands inside the quoted Duplex code and must stay part of it.
  // A choice is found whatever its case. Empty code, a symbol instead of a quoted value, an
  // unknown choice and an unknown option all give an empty string.
  const Case cases[] = {
      {"Duplex", "DuplexTumble",
       "<</Duplex true\r\n*MediaType Thick1: pop\r\n/Tumble true>> setpagedevice"},
      {"Duplex", "duplextumble",
       "<</Duplex true\r\n*MediaType Thick1: pop\r\n/Tumble true>> setpagedevice"},
      {"Duplex", "None", ""},
      // The choice's own line, not the look-alike inside the code above.
      {"MediaType", "Thick1", "(Thick1)"},
      {"MediaType", "Symbolic", ""},
      {"MediaType", "Plain", ""},
      {"InputSlot", "Tray1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.choice);
    const std::string code = ppd.featureCode(c.option, c.choice);
    if (*c.code == '\0') {
      EXPECT_EQ(code, "");
      continue;
    }
    // The choice is left out of the expected start, so the test does not fix how "duplextumble" is
    // spelled in the comment.
    const std::string begin = "%%BeginFeature: *" + std::string(c.option) + " ";
    ASSERT_EQ(code.rfind("[{\n" + begin, 0), 0u) << code;
    // The code runs under "stopped" behind a mark: an error in it does not end the job, and
    // cleartomark drops whatever it left on the stack.
    EXPECT_NE(code.find(std::string("\n") + c.code + "\n%%EndFeature\n} stopped cleartomark\n"),
              std::string::npos)
        << code;
  }

  const auto odd = ppd.pageSize("Odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 300.5);
  EXPECT_EQ(odd->height, 400);
  // A dimension without a page size choice, or one that cannot be read: the common sizes.
  EXPECT_FALSE(ppd.pageSize("Orphan"));
  ASSERT_TRUE(ppd.pageSize("A4"));
  // The PPD's dimension for A4 is not a pair of numbers, so this width is the common one. The next
  // line shows that the common sizes are there with no PPD loaded at all.
  EXPECT_EQ(ppd.pageSize("A4")->width, 595);
  EXPECT_EQ(PpdCodes().pageSize("Letter")->height, 792);
}

TEST(PpdCodesTest, WhatIsNoPpdGivesNoCode) {
  // The last code's quote is never closed.
  const std::string open = std::string(kSmallPpd) + "*InputSlot Tray1: \"<<>> setpagedevice\n";
  for (const std::string& text :
       {std::string(), std::string(kSmallPpd.substr(1)), open, std::string("%!PS-Adobe-3.0\n")}) {
    SCOPED_TRACE(text.substr(0, 20));
    const PpdCodes ppd = PpdCodes::fromText(text);
    EXPECT_FALSE(ppd.loaded());
    // The unclosed text holds a sound Duplex entry before the open quote, yet it gives no code
    // either: a PPD is taken whole or not at all.
    EXPECT_EQ(ppd.featureCode("Duplex", "DuplexTumble"), "");
  }
  TempDir dir;
  EXPECT_FALSE(PpdCodes::fromFile((dir.path() / "missing.ppd").string()).loaded());
  EXPECT_FALSE(PpdCodes::fromFile(dir.path().string()).loaded());
  // A real PPD must load, or the two refusals above would prove nothing.
  EXPECT_TRUE(PpdCodes::fromFile(EXAMPLE_PPD).loaded());
}

}  // namespace
