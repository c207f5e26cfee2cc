// The outline of a DSC PostScript job as offsets into its bytes, which every stage works from.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DscSize {
  double width = 0;
  double height = 0;
};

// A page's place in the document: its "%%Page:" line starts at `begin`, its content (after the
// page's own comments and page setup) at `bodyBegin`, and it ends where the next page starts.
struct DscPage {
  std::size_t begin = 0;
  std::size_t labelEnd = 0;    // end of the "%%Page:" line
  std::size_t setupBegin = 0;  // behind its first "%%BeginPageSetup" line, 0 without one
  // Its last "%%EndPageSetup" line, 0 without one: a filter such as pstops writes a page setup
  // of its own in front of the document's, each with an end line.
  std::size_t setupEnd = 0;
  std::size_t bodyBegin = 0;
  std::size_t end = 0;
  // From its "%%PageMedia:" (a size the header's "%%DocumentMedia:" names), or else its
  // "%%PageBoundingBox:" (the page is at least as large as that box reaches).
  std::optional<DscSize> size;
  // N where the label line is exactly "%%Page: N N\n" (N from 1, no leading zeros), else 0: a
  // stage that numbers the pages itself keeps such a label without reading it again.
  std::size_t ordinal = 0;
};

// The outline of a DSC PostScript document, as offsets into its bytes. Bytes before the
// "%!PS-Adobe" line (a job-control header) and after the "%%EOF" line belong to neither part and
// are carried through unchanged.
struct DscDocument {
  std::size_t begin = 0;         // the "%!PS-Adobe" line
  std::size_t commentsEnd = 0;   // behind the header's comments ("%%EndComments" or the first
                                 // other line), where code may first go
  std::size_t headerEnd = 0;     // the first page
  std::size_t setupEnd = 0;      // the "%%EndSetup" line, or headerEnd without one
  std::size_t trailerBegin = 0;  // "%%Trailer", or the "%%EOF" line without one
  std::size_t eofEnd = 0;        // just behind the "%%EOF" line
  std::vector<DscPage> pages;
  std::optional<DscSize> media;  // from "%%DocumentMedia:" or else "%%BoundingBox:"

  // The size of page `index`: its own where it says, else the document's.
  std::optional<DscSize> pageSize(std::size_t index) const {
    return pages[index].size ? pages[index].size : media;
  }
};

struct DscLimits {
  std::size_t maxPages = 200000;
  std::size_t maxNesting = 16;        // %%BeginDocument levels
  std::size_t maxCommentLine = 4096;  // bytes of a "%%" line that are read; the rest is skipped
  std::size_t maxMedia = 64;          // "%%DocumentMedia:" entries kept
};

struct DscReadResult {
  std::optional<DscDocument> document;
  std::string error;  // why there is no document
};

// Finds the pages and sections of a document. Reads each line once and keeps nothing of the
// text; refuses what is not DSC, has no pages, is cut short or has more pages than `limits` allow.
DscReadResult DscRead(std::string_view bytes, const DscLimits& limits = {});
// The same, reading `size` bytes of the file `fd` a chunk at a time.
DscReadResult DscReadFile(int fd, std::size_t size, const DscLimits& limits = {});
// The same, through the chunked path, from `bytes` `chunk` bytes at a time (for checks).
DscReadResult DscReadInChunks(std::string_view bytes, std::size_t chunk,
                              const DscLimits& limits = {});

// The lines of a part with every "%%Pages:" comment given the count `pages`, handed to `emit` in
// order: runs of `part` itself and the new count lines.
void DscWithPageCount(std::string_view part, std::size_t pages,
                      const std::function<void(std::string_view)>& emit);
