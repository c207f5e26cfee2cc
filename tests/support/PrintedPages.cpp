// Sample PDFs, rendered pages and the paper of each printed page, by Ghostscript.
#include "PrintedPages.h"

#include "ChildProcess.h"
#include "TempDir.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Puts the common switches before the caller's arguments, because Ghostscript takes its command
// line in order and runs files as it meets them. -q keeps the banner out of the captured output
// that callers search, and -dBATCH with -dNOPAUSE lets it run to the end without waiting for a
// key.
ChildResult runGhostscript(const std::string& ghostscript, std::vector<std::string> arguments) {
  ChildOptions options;
  options.argv = {ghostscript, "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  return runChild(options);
}

// Reads a binary PPM with one byte per colour sample. A wrong signature, a broken header or a
// pixel count that does not match gives nullopt.
std::optional<RenderedPage> readPpm(const fs::path& path, double dpi) {
  const std::string data = readFile(path);
  if (data.compare(0, 2, "P6") != 0)
    return std::nullopt;
  // "P6", width, height, maximum, each after blanks or "#" comments, then one blank.
  std::size_t at = 2;
  int fields[3] = {0, 0, 0};
  for (int& field : fields) {
    // A "#" jumps to its line end, which the next turn skips as a blank. With no line end left, at
    // becomes npos, both loops stop and the remaining fields stay 0.
    while (at < data.size() &&
           (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#'))
      at = data[at] == '#' ? data.find('\n', at) : at + 1;
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])))
      field = field * 10 + (data[at++] - '0');
  }
  RenderedPage page;
  page.width = fields[0];
  page.height = fields[1];
  page.dpi = dpi;
  // A header cut short leaves the maximum at 0, so it is refused here too. The size test keeps the
  // start of the pixels within the data.
  if (fields[2] != 255 || at + 1 > data.size())
    return std::nullopt;
  // Exactly one blank is skipped after the maximum, since the first pixel bytes may themselves
  // look like blanks.
  page.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at) + 1, data.end());
  // Three bytes per dot: a 2 by 3 picture needs exactly 18, so short data or trailing bytes fail.
  if (page.rgb.size() != static_cast<std::size_t>(page.width) * page.height * 3)
    return std::nullopt;
  return page;
}

}  // namespace

// Pages count from 1 and the colours repeat after five, so page 6 looks like page 1. A page below
// 1 would index outside the table.
Rgb samplePageColour(int page) {
  static const Rgb colours[] = {
      {0, 0.8, 0}, {0, 0, 1}, {0, 0.8, 0.8}, {0.8, 0, 0.8}, {0.8, 0.8, 0}};
  return colours[(page - 1) % 5];
}

// landscape lists page numbers counted from 1; repeated numbers or ones beyond pages change
// nothing. The PostScript source stays beside the result, as "a.pdf.ps" for "a.pdf".
bool writeSamplePdf(const std::string& ghostscript, const fs::path& pdf, int pages,
                    const std::vector<int>& landscape) {
  std::ostringstream ps;
  ps << "%!PS\n/Helvetica findfont 24 scalefont setfont\n";
  for (int n = 1; n <= pages; ++n) {
    bool wide = false;
    for (int l : landscape)
      wide = wide || l == n;
    const Rgb c = samplePageColour(n);
    ps << "<</PageSize [" << (wide ? "842 595" : "595 842") << "]>> setpagedevice\n"
       << c.r << " " << c.g << " " << c.b << " setrgbcolor 60 60 200 200 rectfill\n"
       << "0 setgray 70 270 moveto (Page " << n << ") show showpage\n";
  }
  const fs::path source = pdf.string() + ".ps";
  writeFile(source, ps.str());
  const ChildResult made = runGhostscript(
      ghostscript, {"-sDEVICE=pdfwrite", "-sOutputFile=" + pdf.string(), source.string()});
  return made.exited && made.exitStatus == 0 && fs::exists(pdf);
}

std::optional<std::vector<RenderedPage>> renderPages(const std::string& ghostscript,
                                                     const fs::path& document, const fs::path& work,
                                                     double dpi) {
  const fs::path folder = work / "rendered";
  // Pages left by an earlier, longer document would otherwise be counted as this one's, as the
  // loop below reads on until a number is missing.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const ChildResult result = runGhostscript(
      ghostscript, {"-sDEVICE=ppmraw", "-r" + std::to_string(static_cast<int>(dpi)),
                    "-sOutputFile=" + (folder / "page-%04d.ppm").string(), document.string()});
  // Ghostscript can report a problem and still exit with 0, so any error output or the word
  // "Error" also counts as failure.
  if (!result.exited || result.exitStatus != 0 || !result.err.empty() ||
      result.out.find("Error") != std::string::npos)
    return std::nullopt;
  std::vector<RenderedPage> pages;
  for (int n = 1;; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%04d.ppm", n);
    if (!fs::exists(folder / name))
      break;
    auto page = readPpm(folder / name, dpi);
    if (!page)
      return std::nullopt;
    pages.push_back(std::move(*page));
  }
  fs::remove_all(folder);
  return pages;
}

// Renders just the first page, so the output name needs no page number.
std::optional<int> firstPageRedDots(const std::string& ghostscript, const fs::path& document,
                                    const fs::path& work, double dpi) {
  const fs::path picture = work / "page.ppm";
  const ChildResult result = runGhostscript(
      ghostscript, {"-sDEVICE=ppmraw", "-r" + std::to_string(static_cast<int>(dpi)), "-dLastPage=1",
                    "-sOutputFile=" + picture.string(), document.string()});
  if (result.exitStatus != 0)
    return std::nullopt;
  const auto page = readPpm(picture, dpi);
  if (!page)
    return std::nullopt;
  return page->count(0, 0, page->widthPoints(), page->heightPoints(), isRed);
}

std::optional<std::vector<std::string>> printedPaper(const std::string& ghostscript,
                                                     const fs::path& document,
                                                     const fs::path& work) {
  // The probe runs before the document and installs an EndPage procedure that stays in force for
  // it, unless the document sets its own. The procedure prints MediaPosition and MediaType for
  // each page, or null where one is unset. Reason code 2 means the device is being deactivated,
  // not that a page ended, so it prints nothing then.
  const fs::path probe = work / "paper-probe.ps";
  writeFile(probe,
            "%!PS\n/NubisProbeShow {dup type /nulltype eq {pop (null)} {20 string cvs} ifelse"
            " print} bind def\n"
            "<</EndPage {exch pop dup 2 ne {(PAPER ) print currentpagedevice dup /MediaPosition"
            " known {/MediaPosition get} {pop null} ifelse NubisProbeShow ( ) print"
            " currentpagedevice dup /MediaType known {/MediaType get} {pop null} ifelse"
            " NubisProbeShow (\\n) print flush} if 2 ne}>> setpagedevice\n");
  const ChildResult result =
      runGhostscript(ghostscript, {"-sDEVICE=nullpage", probe.string(), document.string()});
  if (!result.exited || result.exitStatus != 0)
    return std::nullopt;
  std::vector<std::string> paper;
  std::istringstream lines(result.out);
  // The document may print text of its own, so only marked lines count: "PAPER 3 Plain" becomes "3
  // Plain".
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("PAPER ", 0) == 0)
      paper.push_back(line.substr(6));
  return paper;
}

}  // namespace test_support
