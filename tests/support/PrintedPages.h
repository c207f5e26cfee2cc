// Jobs as applications make them and pages as a printer would print them, both by Ghostscript:
// a small PDF of our own, its pages rendered, and the paper each page was printed on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Rgb {
  double r, g, b;
};

// The colour of page n of the sample PDF's box (none is red, so a red watermark stands out).
Rgb samplePageColour(int page);

// Writes a PDF of `pages` pages, made by Ghostscript from PostScript of our own: page n is A4
// with a box of samplePageColour(n) at (60,60)-(260,260) and its number, except that `landscape`
// pages (1-based) lie on their side (842 by 595). Upper half and right of each page stay empty.
// False when Ghostscript failed.
bool writeSamplePdf(const std::string& ghostscript, const std::filesystem::path& pdf, int pages,
                    const std::vector<int>& landscape);

// One rendered page; coordinates in points from the lower-left corner, as in PostScript.
struct RenderedPage {
  int width = 0, height = 0;
  double dpi = 0;
  std::vector<std::uint8_t> rgb;

  double widthPoints() const { return width * 72 / dpi; }
  double heightPoints() const { return height * 72 / dpi; }
  // Pixels in the box (points) for which match(r, g, b) holds.
  template <typename Match>
  int count(double left, double bottom, double right, double top, Match match) const {
    int found = 0;
    for (int py = 0; py < height; ++py) {
      const double y = (height - 1 - py + 0.5) * 72 / dpi;
      if (y < bottom || y > top)
        continue;
      for (int px = 0; px < width; ++px) {
        const double x = (px + 0.5) * 72 / dpi;
        if (x < left || x > right)
          continue;
        const std::size_t i = (static_cast<std::size_t>(py) * width + px) * 3;
        if (match(rgb[i], rgb[i + 1], rgb[i + 2]))
          ++found;
      }
    }
    return found;
  }
};

inline bool isRed(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return r > 150 && g < 100 && b < 100;
}
inline bool isInk(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return r + g + b < 600;
}

// The pages Ghostscript prints of `document`, at `dpi`, through files in `work`; none when
// Ghostscript failed or wrote something on standard error (a PostScript error).
std::optional<std::vector<RenderedPage>> renderPages(const std::string& ghostscript,
                                                     const std::filesystem::path& document,
                                                     const std::filesystem::path& work,
                                                     double dpi = 10);

// How many dots of the first page of `document`, rendered at `dpi` through a file in `work`, are
// red (isRed). None when Ghostscript failed.
std::optional<int> firstPageRedDots(const std::string& ghostscript,
                                    const std::filesystem::path& document,
                                    const std::filesystem::path& work, double dpi = 16);

// The paper of each printed page of `document`, as its page device held it when the page was
// printed: "MediaPosition MediaType", each "null" when not set. An EndPage procedure installed in
// front of the document records it. None when Ghostscript failed.
std::optional<std::vector<std::string>> printedPaper(const std::string& ghostscript,
                                                     const std::filesystem::path& document,
                                                     const std::filesystem::path& work);

}  // namespace test_support
