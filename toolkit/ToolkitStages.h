// The toolkit's three stages (watermark, booklet, cover pages) and their settings.
#pragma once

#include "DscDocument.h"
#include "PpdCodes.h"
#include "ToolkitFiles.h"

#include <optional>
#include <string>
#include <string_view>

struct WatermarkSettings {
  bool above = true;
  std::string font = "Helvetica";
  double angle = 0;                     // degrees, counter-clockwise
  double red = 0, green = 0, blue = 0;  // 0 to 1
  double x = 0, y = 0;                  // lower-left corner of the text's box, points
  double size = 36;                     // points
  std::string text;
};

struct BookletSettings {
  DscSize sheet;            // the sheet as the printer feeds it (portrait)
  std::string sheetName;    // its PPD page size choice
  double centreMargin = 0;  // points
  double outerMargin = 0;   // points
  bool rightToLeft = false;
};

enum class CoverStyle { None, NoPrint, Print1, Print2, PrintBoth };

struct CoverSettings {
  CoverStyle front = CoverStyle::None;
  CoverStyle back = CoverStyle::None;
  std::string frontMedia, frontSource, backMedia, backSource, media, source;  // PPD choices
  bool duplex = false;
};

// Each stage appends the reworked document to `out`; none, or the reason it could not.
std::optional<std::string> ApplyWatermark(std::string_view bytes, const DscDocument& doc,
                                          const WatermarkSettings& settings, ToolkitOutput& out);
std::optional<std::string> ApplyBooklet(std::string_view bytes, const DscDocument& doc,
                                        const BookletSettings& settings, const PpdCodes& ppd,
                                        ToolkitOutput& out);
std::optional<std::string> ApplyCoverPages(std::string_view bytes, const DscDocument& doc,
                                           const CoverSettings& settings, const PpdCodes& ppd,
                                           ToolkitOutput& out);

// Appends `part` with every "%%Pages:" comment given the count `pages`; the rest of it goes out
// as pieces of the input.
inline void AppendWithPageCount(ToolkitOutput& out, std::string_view part, std::size_t pages) {
  DscWithPageCount(part, pages, [&out](std::string_view piece) { out.append(piece); });
}

// The reading order of a booklet of `pages` pages: for each side of each sheet in printing order,
// the left and the right page (0-based), or -1 for a blank padding page.
struct BookletSide {
  long left = -1;
  long right = -1;
};
std::vector<BookletSide> BookletOrder(std::size_t pages, bool rightToLeft);
