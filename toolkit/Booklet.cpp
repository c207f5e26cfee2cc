// The toolkit's booklet stage: pages reordered and placed two to a side, to fold into a booklet.
#include "PostScriptText.h"
#include "ToolkitStages.h"

#include <algorithm>

namespace {

// Inside a slot the page may not end, erase or resize the sheet, and its idea of the default
// coordinate system is the slot's.
constexpr std::string_view kSlotGuards =
    "userdict /NubisBookletMatrix matrix currentmatrix put\n"
    "userdict /showpage {} put userdict /copypage {} put userdict /erasepage {} put\n"
    "userdict /setpagedevice {pop} put\n"
    "userdict /initmatrix {NubisBookletMatrix setmatrix} put\n"
    "userdict /defaultmatrix {NubisBookletMatrix exch copy} put\n"
    "userdict /initgraphics {NubisBookletMatrix setmatrix} put\n";

}  // namespace

std::vector<BookletSide> BookletOrder(std::size_t pages, bool rightToLeft) {
  const std::size_t padded = (pages + 3) / 4 * 4;
  auto page = [&](std::size_t index) { return index < pages ? static_cast<long>(index) : -1L; };
  std::vector<BookletSide> sides;
  sides.reserve(padded / 2);
  for (std::size_t sheet = 0; sheet < padded / 4; ++sheet) {
    BookletSide front{page(padded - 1 - 2 * sheet), page(2 * sheet)};
    BookletSide back{page(2 * sheet + 1), page(padded - 2 - 2 * sheet)};
    if (rightToLeft) {
      std::swap(front.left, front.right);
      std::swap(back.left, back.right);
    }
    sides.push_back(front);
    sides.push_back(back);
  }
  return sides;
}

std::optional<std::string> ApplyBooklet(std::string_view bytes, const DscDocument& doc,
                                        const BookletSettings& settings, const PpdCodes& ppd,
                                        ToolkitOutput& out) {
  const DscSize page = doc.media.value_or(DscSize{595, 842});
  // The sheet lies on its side: two pages stand next to each other along its long edge.
  const double sheetWidth = std::max(settings.sheet.width, settings.sheet.height);
  const double sheetHeight = std::min(settings.sheet.width, settings.sheet.height);
  const double slotWidth = sheetWidth / 2 - settings.centreMargin / 2 - settings.outerMargin;
  const double slotHeight = sheetHeight - 2 * settings.outerMargin;
  if (slotWidth < 36 || slotHeight < 36) {
    return "margins leave no room for the pages";
  }
  const double scale = std::min(slotWidth / page.width, slotHeight / page.height);
  const double drawnWidth = page.width * scale;
  const double drawnHeight = page.height * scale;
  const double y = settings.outerMargin + (slotHeight - drawnHeight) / 2;
  // Each page sits against the gutter, so the fold falls between the two.
  const double leftX = sheetWidth / 2 - settings.centreMargin / 2 - drawnWidth;
  const double rightX = sheetWidth / 2 + settings.centreMargin / 2;

  std::string sheetSetup = ppd.featureCode("PageSize", settings.sheetName);
  if (sheetSetup.empty()) {
    sheetSetup = "<</PageSize[" + PostScriptNumber(settings.sheet.width) + " " +
                 PostScriptNumber(settings.sheet.height) + "]>>setpagedevice\n";
  }
  const std::string landscape = PostScriptNumber(sheetHeight) + " 0 translate 90 rotate\n";

  const auto sides = BookletOrder(doc.pages.size(), settings.rightToLeft);
  out.append(bytes.substr(0, doc.begin));
  out += DscWithPageCount(bytes.substr(doc.begin, doc.setupEnd - doc.begin), sides.size());
  // The sheets are meant to be turned on the short edge; a PPD whose duplex choice is PostScript
  // code (not job control) had its old choice written into the setup before this stage ran.
  out += ppd.featureCode("Duplex", "DuplexTumble");
  out += DscWithPageCount(bytes.substr(doc.setupEnd, doc.headerEnd - doc.setupEnd), sides.size());
  auto slot = [&](long index, double x) {
    if (index < 0) {
      return;
    }
    const DscPage& source = doc.pages[static_cast<std::size_t>(index)];
    out += "/NubisBookletSaved save def\n" + landscape;
    out += PostScriptNumber(x) + " " + PostScriptNumber(y) + " translate " +
           PostScriptNumber(scale) + " dup scale\n";
    out += "newpath 0 0 moveto " + PostScriptNumber(page.width) + " 0 rlineto 0 " +
           PostScriptNumber(page.height) + " rlineto " + PostScriptNumber(-page.width) +
           " 0 rlineto closepath clip newpath\n";
    out += kSlotGuards;
    out.append(bytes.substr(source.labelEnd, source.end - source.labelEnd));
    out += "\nNubisBookletSaved restore\n";
  };
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    out += "%%Page: " + number + " " + number + "\n%%BeginPageSetup\n" + sheetSetup +
           "%%EndPageSetup\n";
    slot(sides[i].left, leftX);
    slot(sides[i].right, rightX);
    out += "showpage\n";
  }
  out +=
      DscWithPageCount(bytes.substr(doc.trailerBegin, doc.eofEnd - doc.trailerBegin), sides.size());
  out.append(bytes.substr(doc.eofEnd));
  return std::nullopt;
}
