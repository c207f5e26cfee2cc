// The toolkit's booklet stage: pages reordered and placed two to a side, to fold into a booklet.
#include "PostScriptText.h"
#include "ToolkitStages.h"

#include <algorithm>

namespace {

// Goes in front of the document's prolog, so that the procedures the prolog binds find these
// names rather than the operators. Inside a slot (NubisSlot) the page may not resize or erase the
// sheet, and its idea of the default coordinate system and clip is the slot's (NubisPageMatrix,
// NubisSlotClip); outside one, each name is the operator. A page's showpage inside a slot ends
// the page, not the sheet: the page's own EndPage runs and the sheet is neither printed nor
// erased; the sheet's own showpage prints it. "number width height x y scale NubisSlotOpen" starts
// a slot for page `number` of that size, its lower-left corner at (x, y) on the sheet lying on its
// side (the sheet's height is @H), in a save that NubisSlotClose restores.
constexpr std::string_view kSlotGuards = R"(%%BeginResource: procset nubis-booklet 1.0 0
userdict begin
/NubisSlot false def
/NubisSheetBeginPage currentpagedevice /BeginPage get def
/NubisSheetEndPage currentpagedevice /EndPage get def
/NubisPageBeginPage {pop} def
/NubisPageEndPage {exch pop 2 ne} def
/NubisInSlot {userdict /NubisSlot get} bind def
/setpagedevice {NubisInSlot {pop} {systemdict /setpagedevice get exec} ifelse} bind def
/erasepage {NubisInSlot not {systemdict /erasepage get exec} if} bind def
/initmatrix {NubisInSlot {userdict /NubisPageMatrix get setmatrix}
  {systemdict /initmatrix get exec} ifelse} bind def
/defaultmatrix {NubisInSlot {userdict /NubisPageMatrix get exch copy}
  {systemdict /defaultmatrix get exec} ifelse} bind def
/initclip {systemdict /initclip get exec NubisInSlot {userdict /NubisSlotClip get exec} if}
  bind def
/initgraphics {systemdict /initgraphics get exec NubisInSlot
  {userdict /NubisPageMatrix get setmatrix userdict /NubisSlotClip get exec} if} bind def
/NubisEndPage {NubisInSlot {
    exch pop dup 2 ne
    {userdict /NubisSlotNumber get exch userdict /NubisPageEndPage get exec pop} {pop} ifelse
    false
  } {userdict /NubisSheetEndPage get exec} ifelse} bind def
/NubisBeginPage {NubisInSlot {pop} {userdict /NubisSheetBeginPage get exec} ifelse} bind def
/NubisSlotOpen {
  save userdict /NubisSlotSaved 3 -1 roll put
  userdict begin 6 -3 roll
  [3 1 roll {newpath 0 0 moveto 1 index 0 rlineto 0 exch rlineto neg 0 rlineto closepath clip
  newpath} aload pop] cvx /NubisSlotClip exch def /NubisSlotNumber exch def end
  systemdict /initgraphics get exec @H 0 translate 90 rotate
  3 1 roll translate dup scale
  userdict /NubisPageMatrix matrix currentmatrix put
  userdict /NubisSlotClip get exec userdict /NubisSlot true put
  userdict /NubisSlotNumber get userdict /NubisPageBeginPage get exec
} bind def
/NubisSlotClose {userdict /NubisSlotSaved get restore} bind def
end
%%EndResource
)";

std::string slotGuards(double sheetHeight) {
  std::string ps(kSlotGuards);
  ps.replace(ps.find("@H"), 2, PostScriptNumber(sheetHeight));
  return ps;
}

// Behind the document's setup: the page procedures the document installed (a watermark's, say)
// now run for each page in its slot, and the sheet gets the page device's own.
constexpr std::string_view kSheetProcedures =
    "userdict /NubisPageBeginPage currentpagedevice /BeginPage get put\n"
    "userdict /NubisPageEndPage currentpagedevice /EndPage get put\n"
    "<</BeginPage {userdict /NubisBeginPage get exec} /EndPage {userdict /NubisEndPage get exec}>>"
    " setpagedevice\n";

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
  // The sheet lies on its side: two pages stand next to each other along its long edge.
  const double sheetWidth = std::max(settings.sheet.width, settings.sheet.height);
  const double sheetHeight = std::min(settings.sheet.width, settings.sheet.height);
  const double slotWidth = sheetWidth / 2 - settings.centreMargin / 2 - settings.outerMargin;
  const double slotHeight = sheetHeight - 2 * settings.outerMargin;
  if (slotWidth < 36 || slotHeight < 36) {
    return "margins leave no room for the pages";
  }

  std::string sheetSetup = ppd.featureCode("PageSize", settings.sheetName);
  if (sheetSetup.empty()) {
    sheetSetup = "<</PageSize[" + PostScriptNumber(settings.sheet.width) + " " +
                 PostScriptNumber(settings.sheet.height) + "]>>setpagedevice\n";
  }

  const auto sides = BookletOrder(doc.pages.size(), settings.rightToLeft);
  out.append(bytes.substr(0, doc.begin));
  out += DscWithPageCount(bytes.substr(doc.begin, doc.commentsEnd - doc.begin), sides.size());
  out += slotGuards(sheetHeight);
  out +=
      DscWithPageCount(bytes.substr(doc.commentsEnd, doc.setupEnd - doc.commentsEnd), sides.size());
  // The sheets are meant to be turned on the short edge; a PPD whose duplex choice is PostScript
  // code (not job control) had its old choice written into the setup before this stage ran.
  out += ppd.featureCode("Duplex", "DuplexTumble");
  out += kSheetProcedures;
  out += DscWithPageCount(bytes.substr(doc.setupEnd, doc.headerEnd - doc.setupEnd), sides.size());
  // Each page sits against the gutter, so the fold falls between the two, scaled to fit its slot
  // by its own size.
  auto slot = [&](long index, bool left) {
    if (index < 0) {
      return;
    }
    const auto i = static_cast<std::size_t>(index);
    const DscPage& source = doc.pages[i];
    const DscSize page = doc.pageSize(i).value_or(DscSize{595, 842});
    const double scale = std::min(slotWidth / page.width, slotHeight / page.height);
    const double drawnWidth = page.width * scale;
    const double drawnHeight = page.height * scale;
    const double x = left ? sheetWidth / 2 - settings.centreMargin / 2 - drawnWidth
                          : sheetWidth / 2 + settings.centreMargin / 2;
    const double y = settings.outerMargin + (slotHeight - drawnHeight) / 2;
    out += std::to_string(index + 1) + " " + PostScriptNumber(page.width) + " " +
           PostScriptNumber(page.height) + " " + PostScriptNumber(x) + " " + PostScriptNumber(y) +
           " " + PostScriptNumber(scale) + " NubisSlotOpen\n";
    out.append(bytes.substr(source.labelEnd, source.end - source.labelEnd));
    out += "\nNubisSlotClose\n";
  };
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    out += "%%Page: " + number + " " + number + "\n%%BeginPageSetup\n" + sheetSetup +
           "%%EndPageSetup\n";
    slot(sides[i].left, true);
    slot(sides[i].right, false);
    out += "systemdict /showpage get exec\n";
  }
  out +=
      DscWithPageCount(bytes.substr(doc.trailerBegin, doc.eofEnd - doc.trailerBegin), sides.size());
  out.append(bytes.substr(doc.eofEnd));
  return std::nullopt;
}
