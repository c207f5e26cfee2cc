// Every stage on PostScript as applications make it: Ghostscript's ps2write and poppler's pdftops
// and pdftocairo of a PDF with a landscape page, enscript, a2ps one and two up, groff with an
// embedded EPS, each also through cups-filters' pstops as CUPS runs it. All made here, at test
// time, from sources of our own; the output printed by Ghostscript and checked page by page.
#include "ChildProcess.h"
#include "DscDocument.h"
#include "PrintedPages.h"
#include "TempDir.h"
#include "ToolkitStages.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::ChildOptions;
using test_support::ChildResult;
using test_support::readFile;
using test_support::RenderedPage;
using test_support::runChild;
using test_support::TempDir;
using test_support::writeFile;

namespace {

// The watermark's box: "DRAFT" at 40 points, about 125 by 48 points from (300, 400), where none
// of the producers' pages draws.
constexpr double kMarkLeft = 300, kMarkBottom = 400, kMarkRight = 430, kMarkTop = 448;

struct Producer {
  const char* name;
  bool fromPdf;  // pages carry the sample PDF's coloured boxes
};

const Producer kProducers[] = {
    {"ps2write", true},  {"pdftops", true},   {"pdftocairo", true}, {"enscript", false},
    {"a2ps-1up", false}, {"a2ps-2up", false}, {"groff", false},
};

bool ran(const ChildResult& result) {
  return result.exited && result.exitStatus == 0;
}

ChildResult run(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
  ChildOptions options;
  options.argv = std::move(argv);
  for (const auto& [name, value] : env)
    options.env[name] = value;
  return runChild(options);
}

class ProducerJobsTest : public ::testing::TestWithParam<Producer> {
 protected:
  // The producer's document, made from our own sources; empty (and a failure) when it cannot be.
  fs::path produce(const Producer& producer) {
    const fs::path pdf = dir_.path() / "sample.pdf";
    const fs::path out = dir_.path() / (std::string(producer.name) + ".ps");
    const fs::path text = dir_.path() / "letter.txt";
    writeFile(text,
              "Dear reader,\n\nthis letter is printed as applications print it.\n\fA second "
              "page,\n\fa third,\n\fa fourth\n\fand a fifth.\n");
    const std::string name = producer.name;
    ChildResult made;
    if (producer.fromPdf) {
      if (!test_support::writeSamplePdf(GHOSTSCRIPT, pdf, 5, {3})) {
        ADD_FAILURE() << "no sample PDF";
        return {};
      }
      if (name == "ps2write")
        made = run({GHOSTSCRIPT, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ps2write",
                    "-sOutputFile=" + out.string(), pdf.string()});
      else if (name == "pdftops")
        made = run({"pdftops", pdf.string(), out.string()});
      else
        made = run({"pdftocairo", "-ps", pdf.string(), out.string()});
    } else if (name == "enscript") {
      made = run({"enscript", "-q", "-M", "A4", "-p", out.string(), text.string()});
    } else if (name == "a2ps-1up" || name == "a2ps-2up") {
      made = run({"a2ps", "-q", "--medium=A4", name == "a2ps-1up" ? "-1" : "-2", "-o", out.string(),
                  text.string()});
    } else {
      const fs::path eps = dir_.path() / "figure.eps";
      writeFile(eps,
                "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n%%EndComments\n"
                "0 0.5 0 setrgbcolor 0 0 100 50 rectfill showpage\n%%EOF\n");
      const fs::path roff = dir_.path() / "letter.ms";
      writeFile(roff, ".nr PS 20\n.nr VS 24\n.LP\nDear reader, a figure:\n.PSPIC " + eps.string() +
                          "\n.bp\nA second page\n.bp\nA third\n.bp\nA fourth\n.bp\nA fifth\n");
      ChildOptions options;
      options.argv = {"groff", "-Tps", "-ms", "-dpaper=a4", "-P-pa4", roff.string()};
      made = runChild(options);
      writeFile(out, made.out);
    }
    if (!ran(made) || !fs::exists(out) || fs::file_size(out) == 0) {
      ADD_FAILURE() << producer.name << " made nothing: " << made.err;
      return {};
    }
    return out;
  }

  // The document as CUPS hands it to the next filter: through pstops on our PPD.
  fs::path throughPstops(const fs::path& document) {
    const fs::path out = document.string() + ".pstops";
    ChildOptions options;
    options.argv = {PSTOPS, "1", "user", "title", "1", "", document.string()};
    options.env["PPD"] = EXAMPLE_PPD;
    const ChildResult result = runChild(options);
    EXPECT_TRUE(ran(result)) << result.err;
    writeFile(out, result.out);
    return out;
  }

  fs::path stage(const std::vector<std::string>& arguments, const fs::path& in,
                 const std::string& name) {
    const fs::path out = dir_.path() / (in.filename().string() + "." + name);
    std::vector<std::string> argv{TOOLKIT_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(in.string());
    argv.push_back(out.string());
    const ChildResult result = run(argv, {{"PPD", EXAMPLE_PPD}});
    EXPECT_TRUE(ran(result)) << name << ": " << result.err;
    return out;
  }

  // The output reads as DSC with `pages` pages, and as many are printed.
  std::vector<RenderedPage> printed(const fs::path& document, std::size_t pages) {
    const DscReadResult read = DscRead(readFile(document));
    EXPECT_TRUE(read.document) << read.error;
    if (read.document) {
      EXPECT_EQ(read.document->pages.size(), pages);
    }
    auto rendered = test_support::renderPages(GHOSTSCRIPT, document, dir_.path());
    EXPECT_TRUE(rendered) << "Ghostscript failed on " << document;
    if (!rendered)
      return {};
    EXPECT_EQ(rendered->size(), pages);
    return *rendered;
  }

  TempDir dir_;
};

std::vector<std::string> watermark(const char* order) {
  return {"watermark", order,        "--font",  "Helvetica", "--angle", "0",      "--colour",
          "255,0,0",   "--position", "300,400", "--size",    "40",      "--text", "DRAFT"};
}

TEST_P(ProducerJobsTest, EveryStagePrintsOnEveryPage) {
  const Producer& producer = GetParam();
  const fs::path made = produce(producer);
  ASSERT_FALSE(made.empty());
  for (const fs::path& document : {made, throughPstops(made)}) {
    SCOPED_TRACE(document.filename().string());
    const DscReadResult read = DscRead(readFile(document));
    ASSERT_TRUE(read.document) << read.error;
    const std::size_t pages = read.document->pages.size();
    ASSERT_GE(pages, 1u);

    // The watermark, above and below the content, in its box on every page and nowhere else.
    for (const char* order : {"--above", "--below"}) {
      SCOPED_TRACE(order);
      const auto rendered = printed(stage(watermark(order), document, order + 2), pages);
      for (std::size_t i = 0; i < rendered.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const RenderedPage& page = rendered[i];
        const double slack = 8;
        // Below, the content may hide some of it (a2ps frames its pages).
        EXPECT_GT(page.count(kMarkLeft, kMarkBottom, kMarkRight, kMarkTop, test_support::isRed),
                  10);
        const int everywhere = page.count(0, 0, 1e4, 1e4, test_support::isRed);
        EXPECT_EQ(everywhere, page.count(kMarkLeft - slack, kMarkBottom - slack, kMarkRight + slack,
                                         kMarkTop + slack, test_support::isRed));
      }
    }

    // The booklet: two pages to a side, in folding order; padding slots stay blank; a page keeps
    // its own size (the sample's landscape page is scaled whole into its slot).
    const auto sheets = printed(stage({"booklet", "--pagesize", "A4", "--centremargin", "10",
                                       "--outermargin", "5", "--ordering", "LTR"},
                                      document, "booklet"),
                                (pages + 3) / 4 * 2);
    const auto order = BookletOrder(pages, false);
    for (std::size_t i = 0; i < sheets.size() && i < order.size(); ++i) {
      SCOPED_TRACE("side " + std::to_string(i + 1));
      const RenderedPage& sheet = sheets[i];
      // The A4 sheet is fed upright with the pages across it: the left page in its lower half.
      const double middle = sheet.heightPoints() / 2;
      for (const auto& [index, bottom, top] :
           {std::tuple{order[i].left, 0.0, middle}, std::tuple{order[i].right, middle, 1e4}}) {
        const int ink = sheet.count(0, bottom, 1e4, top, test_support::isInk);
        if (index < 0) {
          EXPECT_EQ(ink, 0) << "a padding slot";
          continue;
        }
        EXPECT_GT(ink, 0) << "page " << index + 1;
        if (!producer.fromPdf)
          continue;
        // The page's box in its colour, in its own half only.
        const test_support::Rgb colour =
            test_support::samplePageColour(static_cast<int>(index) + 1);
        auto isColour = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
          return std::abs(r / 255.0 - colour.r) < 0.2 && std::abs(g / 255.0 - colour.g) < 0.2 &&
                 std::abs(b / 255.0 - colour.b) < 0.2;
        };
        EXPECT_GT(sheet.count(0, bottom, 1e4, top, isColour), 10) << "page " << index + 1;
        EXPECT_EQ(sheet.count(0, 0, 1e4, 1e4, isColour), sheet.count(0, bottom, 1e4, top, isColour))
            << "page " << index + 1;
      }
    }

    // A watermark and then a booklet, as psfilter runs them: the text on every page in its slot,
    // none on the padding.
    for (const char* placement : {"--above", "--below"}) {
      SCOPED_TRACE(std::string("booklet of a watermark ") + placement);
      const fs::path marked = stage(watermark(placement), document, placement + 2);
      const auto imposed = printed(stage({"booklet", "--pagesize", "A4", "--centremargin", "10",
                                          "--outermargin", "5", "--ordering", "LTR"},
                                         marked, "booklet"),
                                   (pages + 3) / 4 * 2);
      for (std::size_t i = 0; i < imposed.size() && i < order.size(); ++i) {
        SCOPED_TRACE("side " + std::to_string(i + 1));
        const double middle = imposed[i].heightPoints() / 2;
        for (const auto& [index, bottom, top] :
             {std::tuple{order[i].left, 0.0, middle}, std::tuple{order[i].right, middle, 1e4}}) {
          const int red = imposed[i].count(0, bottom, 1e4, top, test_support::isRed);
          if (index < 0)
            EXPECT_EQ(red, 0) << "a padding slot";
          else
            EXPECT_GT(red, 5) << "page " << index + 1;
        }
      }
    }

    // A front cover from the bypass tray on thick paper; the body goes back to its own paper,
    // whose source ("Auto") sends no code of its own.
    const fs::path plain = document;
    const auto before = test_support::printedPaper(GHOSTSCRIPT, plain, dir_.path());
    const fs::path covered =
        stage({"coverpages", "--back-style", "none", "--back-media", "Plain", "--back-source",
               "AutoSelect", "--front-style", "print1", "--front-media", "Thick1", "--front-source",
               "Bypass", "--source", "AutoSelect", "--media", "Plain", "--duplex", "none"},
              document, "covers");
    const auto paper = test_support::printedPaper(GHOSTSCRIPT, covered, dir_.path());
    ASSERT_TRUE(before && paper);
    ASSERT_EQ(paper->size(), pages);
    EXPECT_EQ((*paper)[0].rfind("3 ", 0), 0u) << (*paper)[0];
    EXPECT_NE((*paper)[0].find("Thick1"), std::string::npos) << (*paper)[0];
    for (std::size_t i = 1; i < pages; ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      EXPECT_EQ((*paper)[i].substr(0, (*paper)[i].find(' ')),
                (*before)[i].substr(0, (*before)[i].find(' ')));
      EXPECT_EQ((*paper)[i].rfind("3 ", 0), std::string::npos) << (*paper)[i];
    }
    printed(covered, pages);
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, ProducerJobsTest, ::testing::ValuesIn(kProducers),
                         [](const ::testing::TestParamInfo<Producer>& param) {
                           std::string name = param.param.name;
                           for (char& c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

}  // namespace
