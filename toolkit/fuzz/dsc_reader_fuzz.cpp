// Any bytes as a job (and as a PPD): the reader must stay inside them and give a consistent
// outline, and every stage must rework what it accepts.
#include "DscDocument.h"
#include "PpdCodes.h"
#include "ToolkitStages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The same bytes as the queue's PPD: every lookup stays inside them.
void readAsPpd(std::string_view bytes) {
  const PpdCodes ppd = PpdCodes::fromText(std::string(bytes));
  for (const char* option : {"PageSize", "Duplex", "MediaType", "InputSlot"}) {
    // A feature's code comes back empty or as a whole block; one without its closing comment would
    // leave the printer inside an open feature.
    const std::string code = ppd.featureCode(option, "A4");
    if (!code.empty() && code.find("%%EndFeature") == std::string::npos) {
      __builtin_trap();
    }
  }
  // Written as a negated "both above zero", so that a size that is not a number traps too; testing
  // for "zero or less" would let it pass.
  if (const auto size = ppd.pageSize("a4"); size && !(size->width > 0 && size->height > 0)) {
    __builtin_trap();
  }
}

bool sameOutline(const DscDocument& a, const DscDocument& b) {
  // The page counts and the presence of a media are compared first: the code below indexes b.pages
  // by a's count and reads b.media whenever a has one.
  if (a.begin != b.begin || a.commentsEnd != b.commentsEnd || a.headerEnd != b.headerEnd ||
      a.setupEnd != b.setupEnd || a.trailerBegin != b.trailerBegin || a.eofEnd != b.eofEnd ||
      a.pages.size() != b.pages.size() || a.media.has_value() != b.media.has_value()) {
    return false;
  }
  if (a.media && (a.media->width != b.media->width || a.media->height != b.media->height)) {
    return false;
  }
  for (std::size_t i = 0; i < a.pages.size(); ++i) {
    const DscPage& p = a.pages[i];
    const DscPage& q = b.pages[i];
    if (p.begin != q.begin || p.labelEnd != q.labelEnd || p.setupBegin != q.setupBegin ||
        p.setupEnd != q.setupEnd || p.bodyBegin != q.bodyBegin || p.end != q.end ||
        p.size.has_value() != q.size.has_value() ||
        (p.size && (p.size->width != q.size->width || p.size->height != q.size->height))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  readAsPpd(bytes);
  // The chunk size below runs from 41 to 69, above the last limit of 40. It hangs on the input's
  // size alone (100 bytes: 41 + 13 = 54), so a failing input fails again when replayed.
  const DscLimits limits{1000, 8, 40};
  const DscReadResult read = DscRead(bytes, limits);
  // Read a small chunk at a time, lines cut at every place: the same outline or the same error.
  const DscReadResult chunked = DscReadInChunks(bytes, 41 + size % 29, limits);
  if (chunked.error != read.error || chunked.document.has_value() != read.document.has_value()) {
    __builtin_trap();
  }
  if (read.document && !sameOutline(*read.document, *chunked.document)) {
    __builtin_trap();
  }
  if (!read.document) {
    if (read.error.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  const DscDocument& doc = *read.document;
  // The empty test must come first, since front() needs a page. The offsets may coincide but not
  // cross.
  if (doc.pages.empty() || doc.begin > doc.commentsEnd || doc.commentsEnd > doc.setupEnd ||
      doc.setupEnd > doc.headerEnd || doc.headerEnd != doc.pages.front().begin ||
      doc.eofEnd > size) {
    __builtin_trap();
  }
  std::size_t previousEnd = doc.headerEnd;
  for (const DscPage& page : doc.pages) {
    // The pages must lie end to end from the header, with no gap or overlap. A setupEnd of 0 means
    // the page has no setup, and its setup offsets are then not compared.
    if (page.begin != previousEnd || page.labelEnd > page.bodyBegin || page.bodyBegin > page.end ||
        (page.setupEnd != 0 &&
         (page.setupEnd < page.labelEnd || page.setupEnd > page.bodyBegin ||
          page.setupBegin < page.labelEnd || page.setupBegin > page.setupEnd))) {
      __builtin_trap();
    }
    previousEnd = page.end;
  }
  if (previousEnd != doc.trailerBegin || doc.trailerBegin > doc.eofEnd) {
    __builtin_trap();
  }

  // No PPD is loaded, so the booklet's sheet size is given outright. A reason returned by a stage
  // counts as a normal end here.
  const PpdCodes ppd;
  ToolkitOutput out;
  ApplyWatermark(bytes, doc, WatermarkSettings{.text = "W"}, out);
  ApplyBooklet(bytes, doc, BookletSettings{.sheet = {595, 842}, .sheetName = "A4"}, ppd, out);
  ApplyCoverPages(
      bytes, doc,
      CoverSettings{.front = CoverStyle::PrintBoth, .back = CoverStyle::Print1, .duplex = true},
      ppd, out);
  return 0;
}
