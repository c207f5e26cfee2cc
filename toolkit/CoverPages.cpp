// The toolkit's cover stage: front and back cover sheets, blank or printed, simplex or duplex.
#include "ToolkitStages.h"

#include <functional>
#include <vector>

namespace {

// One page of the output: a page of the document or a blank one, with the paper it asks for.
struct Placed {
  long page = -1;  // -1: blank
  bool cover = false;
  const std::string* media = nullptr;
  const std::string* source = nullptr;
};

// The sides of a cover sheet, outside first for the front cover and inside first for the back
// one; `take` hands out the document's pages the cover prints.
std::vector<long> coverSides(CoverStyle style, bool duplex, bool front,
                             const std::function<long()>& take) {
  std::vector<long> sides;
  switch (style) {
    case CoverStyle::None:
      return sides;
    case CoverStyle::NoPrint:
      sides = {-1};
      break;
    case CoverStyle::Print1:
      sides = {take()};
      break;
    case CoverStyle::Print2:
      sides = duplex ? std::vector<long>{-1, take()} : std::vector<long>{take()};
      break;
    case CoverStyle::PrintBoth: {
      const long first = take();
      sides = {first, take()};
      break;
    }
  }
  if (duplex && sides.size() == 1) {
    sides.push_back(-1);
  }
  if (!front) {
    // The back cover's outside is its second side: print1 puts the last page there.
    if (duplex && style == CoverStyle::Print1) {
      std::swap(sides[0], sides[1]);
    }
    if (style == CoverStyle::PrintBoth) {
      std::swap(sides[0], sides[1]);  // taken from the end, last page first
    }
  }
  return sides;
}

}  // namespace

std::optional<std::string> ApplyCoverPages(std::string_view bytes, const DscDocument& doc,
                                           const CoverSettings& settings, const PpdCodes& ppd,
                                           ToolkitOutput& out) {
  long first = 0;
  long last = static_cast<long>(doc.pages.size()) - 1;
  auto takeFirst = [&]() { return first <= last ? first++ : -1L; };
  auto takeLast = [&]() { return first <= last ? last-- : -1L; };

  const auto frontSides = coverSides(settings.front, settings.duplex, true, takeFirst);
  const auto backSides = coverSides(settings.back, settings.duplex, false, takeLast);

  std::vector<Placed> placed;
  for (long page : frontSides) {
    placed.push_back({page, true, &settings.frontMedia, &settings.frontSource});
  }
  for (long page = first; page <= last; ++page) {
    placed.push_back({page, false, &settings.media, &settings.source});
  }
  // With two-sided printing the back cover starts a sheet of its own.
  if (settings.duplex && !backSides.empty() && (placed.size() % 2) == 1) {
    placed.push_back({-1, false, &settings.media, &settings.source});
  }
  for (long page : backSides) {
    placed.push_back({page, true, &settings.backMedia, &settings.backSource});
  }

  auto paperCode = [&](const Placed& p) {
    return ppd.featureCode("MediaType", *p.media) + ppd.featureCode("InputSlot", *p.source);
  };

  out.append(bytes.substr(0, doc.begin));
  out += DscWithPageCount(bytes.substr(doc.begin, doc.headerEnd - doc.begin), placed.size());
  // A cover's paper is asked for inside a save that the end of its page restores, so the page
  // device goes back to the body's paper even where the body's choice sends no code (a source
  // "Auto"); the body's paper is also asked for again where its PPD choice has code.
  constexpr std::string_view kCoverSave = "userdict /NubisCoverSaved save put\n";
  constexpr std::string_view kCoverRestore = "\nuserdict /NubisCoverSaved get restore\n";
  const Placed* previous = nullptr;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    const std::string number = std::to_string(i + 1);
    const bool paperChanges =
        p.cover ||
        (previous != nullptr && (previous->media != p.media || previous->source != p.source));
    std::string code = paperChanges ? paperCode(p) : std::string();
    previous = &p;
    const std::string_view save = p.cover ? kCoverSave : std::string_view();
    const std::string_view restore = p.cover ? kCoverRestore : std::string_view();
    if (p.page < 0) {
      out += "%%Page: " + number + " " + number + "\n%%BeginPageSetup\n";
      out += save;
      out += code + "%%EndPageSetup\nsystemdict /showpage get exec\n";
      out += restore;
      continue;
    }
    const DscPage& page = doc.pages[static_cast<std::size_t>(p.page)];
    // A page whose label stays goes out with its neighbours in one piece.
    const std::string label = "%%Page: " + number + " " + number + "\n";
    if (bytes.substr(page.begin, page.labelEnd - page.begin) == label) {
      out.append(bytes.substr(page.begin, page.labelEnd - page.begin));
    } else {
      out += label;
    }
    if (page.setupEnd != 0) {
      // First in the page's setup: a page that saves and restores around its content (enscript,
      // a2ps, groff) would otherwise take the request back before the page is printed.
      out.append(bytes.substr(page.labelEnd, page.setupBegin - page.labelEnd));
      out += save;
      out += code;
      out.append(bytes.substr(page.setupBegin, page.end - page.setupBegin));
    } else {
      out.append(bytes.substr(page.labelEnd, page.bodyBegin - page.labelEnd));
      if (!code.empty() || !save.empty()) {
        out += "%%BeginPageSetup\n";
        out += save;
        out += code + "%%EndPageSetup\n";
      }
      out.append(bytes.substr(page.bodyBegin, page.end - page.bodyBegin));
    }
    out += restore;
  }
  out += DscWithPageCount(bytes.substr(doc.trailerBegin, doc.eofEnd - doc.trailerBegin),
                          placed.size());
  out.append(bytes.substr(doc.eofEnd));
  return std::nullopt;
}
