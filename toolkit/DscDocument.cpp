// Reads a DSC PostScript job's outline: header, setup, pages and trailer as byte offsets.
#include "DscDocument.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

namespace {

constexpr std::size_t kSignatureWindow = 64 * 1024;
// As the output's buffers (ToolkitFiles.cpp): below malloc's mapping threshold.
constexpr std::size_t kFileChunk = 64 * 1024;

bool startsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// A comment line is held against a dozen keywords: with the length known here the comparison is
// a few instructions rather than a library call each.
template <std::size_t N>
bool startsWith(std::string_view line, const char (&prefix)[N]) {
  return line.size() >= N - 1 && std::memcmp(line.data(), prefix, N - 1) == 0;
}

// The numbers of a comment's value, as many as fit in `out`; how many were read.
std::size_t readNumbers(std::string_view text, double* out, std::size_t wanted) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < wanted) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
      ++i;
    }
    if (i >= text.size()) {
      break;
    }
    double value = 0;
    const auto result = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (result.ec != std::errc()) {
      break;
    }
    out[count++] = value;
    i = static_cast<std::size_t>(result.ptr - text.data());
  }
  return count;
}

// N of a label "%%Page: N N" (N a plain decimal from 1 on, the same twice), else 0.
std::size_t labelOrdinal(std::string_view line) {
  constexpr std::string_view kLabel = "%%Page: ";
  if (!startsWith(line, kLabel)) {
    return 0;
  }
  const std::string_view numbers = line.substr(kLabel.size());
  const std::size_t space = numbers.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 18 || numbers[0] == '0' ||
      numbers.substr(space + 1) != numbers.substr(0, space)) {
    return 0;
  }
  std::size_t value = 0;
  for (const char c : numbers.substr(0, space)) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

std::optional<DscSize> sizeFrom(double width, double height) {
  if (!(width > 0 && height > 0 && width < 1e5 && height < 1e5)) {
    return std::nullopt;
  }
  return DscSize{width, height};
}

struct MediaEntry {
  std::string name;
  DscSize size;
};

// "%%DocumentMedia: name width height ..." (or a "%%+" line of it)
std::optional<MediaEntry> documentMedia(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == ' ') {
    ++i;
  }
  const std::size_t nameBegin = i;
  while (i < value.size() && value[i] != ' ') {
    ++i;
  }
  double numbers[2];
  if (readNumbers(value.substr(i), numbers, 2) != 2) {
    return std::nullopt;
  }
  const auto size = sizeFrom(numbers[0], numbers[1]);
  if (!size) {
    return std::nullopt;
  }
  return MediaEntry{std::string(value.substr(nameBegin, i - nameBegin)), *size};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The upper right corner of "%%BoundingBox: llx lly urx ury", the size of a page it fits on.
std::optional<DscSize> boundingBox(std::string_view value) {
  double numbers[4];
  if (readNumbers(value, numbers, 4) != 4) {
    return std::nullopt;
  }
  return sizeFrom(numbers[2], numbers[3]);
}

// Where the reader finds the bytes: in one view of them all, or a chunk at a time in a buffer of
// its own, read from a file (or, for checks, copied from a view). Touching every page of a mapped
// job costs more than reading it into a buffer that stays in the cache.
class DscBytes {
 public:
  explicit DscBytes(std::string_view all) : all_(all), size_(all.size()) {}
  DscBytes(int fd, std::size_t size, std::size_t chunk)
      : fd_(fd), size_(size), buffer_(chunk, '\0') {}
  DscBytes(std::string_view all, std::size_t chunk)
      : all_(all), size_(all.size()), buffer_(chunk, '\0'), copied_(true) {}

  // The end; a read that fails moves it to where the failure happened.
  std::size_t size() const { return size_; }
  bool failed() const { return failed_; }

  // The bytes from `pos` on, at least min(`want`, size() - pos) of them (`want` no more than a
  // chunk); valid until the next call.
  std::string_view at(std::size_t pos, std::size_t want) {
    if (pos >= size_) {
      return {};
    }
    if (buffer_.empty()) {
      return all_.substr(pos, size_ - pos);
    }
    const std::size_t end = base_ + length_;
    if (pos < base_ || pos >= end || (pos + want > end && end < size_)) {
      fill(pos);
      if (pos >= size_) {
        return {};
      }
    }
    return std::string_view(buffer_.data() + (pos - base_), length_ - (pos - base_));
  }

 private:
  void fill(std::size_t pos) {
    base_ = pos;
    length_ = 0;
    const std::size_t wanted = std::min(buffer_.size(), size_ - pos);
    if (copied_) {
      all_.copy(buffer_.data(), wanted, pos);
      length_ = wanted;
      return;
    }
    while (length_ < wanted) {
      const ssize_t got = ::pread(fd_, buffer_.data() + length_, wanted - length_,
                                  static_cast<off_t>(pos + length_));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        failed_ = true;
        size_ = pos + length_;
        return;
      }
      length_ += static_cast<std::size_t>(got);
    }
  }

  std::string_view all_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::string buffer_;  // empty: all_ is read in place
  bool copied_ = false;
  std::size_t base_ = 0;
  std::size_t length_ = 0;
  bool failed_ = false;
};

// The start of the first line at or behind `at` that begins with "%%", or the end.
std::size_t nextCommentLine(DscBytes& bytes, std::size_t at) {
  // Content has few "%": look for those, each with the byte before it in view.
  std::size_t from = std::max<std::size_t>(at, 1);
  while (from < bytes.size()) {
    const std::string_view view = bytes.at(from - 1, 3);
    if (view.size() < 2) {
      break;  // the file could not be read on
    }
    const void* found = std::memchr(view.data() + 1, '%', view.size() - 1);
    if (found == nullptr) {
      from = from - 1 + view.size();
      continue;
    }
    const auto i = static_cast<std::size_t>(static_cast<const char*>(found) - view.data());
    const std::size_t percent = from - 1 + i;
    if (view[i - 1] == '\n') {
      const std::string_view around =
          i + 1 < view.size() ? view.substr(i - 1) : bytes.at(percent - 1, 3);
      if (around.size() >= 3 && around[2] == '%') {
        return percent;
      }
    }
    from = percent + 1;
  }
  return bytes.size();
}

// Where the line at `at` ends (behind its '\n', or the end).
std::size_t lineEnd(DscBytes& bytes, std::size_t at) {
  while (at < bytes.size()) {
    const std::string_view view = bytes.at(at, 1);
    const void* newline = std::memchr(view.data(), '\n', view.size());
    if (newline != nullptr) {
      return at + static_cast<std::size_t>(static_cast<const char*>(newline) - view.data()) + 1;
    }
    at += view.size();
  }
  return bytes.size();
}

}  // namespace

namespace {

DscReadResult readDsc(DscBytes& bytes, const DscLimits& limits) {
  DscReadResult result;
  DscDocument doc;

  // The document starts at a "%!PS-Adobe" line near the front; a job-control header may precede.
  constexpr std::string_view kSignature = "%!PS-Adobe-";
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < bytes.size() && at < kSignatureWindow; at = lineEnd(bytes, at)) {
    if (startsWith(bytes.at(at, kSignature.size()), kSignature)) {
      start = at;
      break;
    }
  }
  if (start == std::string_view::npos) {
    result.error = bytes.failed() ? "cannot be read" : "not a DSC PostScript document";
    return result;
  }
  doc.begin = start;

  enum class Section { Header, Page, Trailer };
  Section section = Section::Header;
  std::size_t nesting = 0;
  bool setupEndSeen = false;
  bool commentsEnded = false;
  bool inPageComments = false;
  bool inPageSetup = false;
  bool pageSetupSeen = false;
  bool inDocumentMedia = false;  // "%%+" lines go on with the media list
  bool eofSeen = false;
  std::optional<long> declaredPages;
  std::vector<MediaEntry> mediaList;
  std::optional<DscSize> bbox;
  std::optional<DscSize> pageMedia;
  std::optional<DscSize> pageBox;

  // A page's size: its own media, or the document's grown to hold its bounding box (or that box
  // alone where the document names no media).
  auto finishPage = [&]() {
    if (doc.pages.empty()) {
      return;
    }
    DscPage& page = doc.pages.back();
    if (pageMedia) {
      page.size = pageMedia;
    } else if (pageBox) {
      page.size = mediaList.empty()
                      ? *pageBox
                      : DscSize{std::max(mediaList.front().size.width, pageBox->width),
                                std::max(mediaList.front().size.height, pageBox->height)};
    }
    pageMedia.reset();
    pageBox.reset();
  };
  auto endComments = [&](std::size_t where) {
    if (!commentsEnded) {
      doc.commentsEnd = where;
      commentsEnded = true;
    }
  };

  std::string text;  // the comment line at hand, at most limits.maxCommentLine bytes of it
  std::size_t at = lineEnd(bytes, start);
  while (at < bytes.size()) {
    const std::string_view head = bytes.at(at, 2);
    if (head.size() < 2 || head[0] != '%' || head[1] != '%') {
      // Only "%%" lines matter: go straight to the next line that starts with "%%".
      if (section == Section::Header) {
        endComments(at);
      }
      inDocumentMedia = false;
      if (section == Section::Page && !inPageSetup) {
        inPageComments = false;
      }
      at = nextCommentLine(bytes, at);
      continue;
    }
    const std::string_view view = bytes.at(at, limits.maxCommentLine + 1);
    const std::size_t newline = view.substr(0, limits.maxCommentLine + 1).find('\n');
    text.assign(view.substr(0, std::min(newline, limits.maxCommentLine)));
    while (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    const std::string_view line = text;
    const std::size_t lineStart = at;
    at = newline != std::string_view::npos ? at + newline + 1 : lineEnd(bytes, at);
    const bool continuesMedia = inDocumentMedia && startsWith(line, "%%+");
    inDocumentMedia = false;

    if (startsWith(line, "%%BeginDocument")) {
      if (++nesting > limits.maxNesting) {
        result.error = "embedded documents nested too deeply";
        return result;
      }
      continue;
    }
    if (startsWith(line, "%%EndDocument")) {
      if (nesting > 0) {
        --nesting;
      }
      continue;
    }
    if (nesting > 0) {
      continue;
    }

    if (startsWith(line, "%%Page:")) {
      if (section == Section::Trailer) {
        result.error = "a page after the trailer";
        return result;
      }
      if (doc.pages.size() >= limits.maxPages) {
        result.error = "more than " + std::to_string(limits.maxPages) + " pages";
        return result;
      }
      if (section == Section::Header) {
        endComments(lineStart);
        doc.headerEnd = lineStart;
      } else {
        doc.pages.back().end = lineStart;
        finishPage();
      }
      doc.pages.push_back(DscPage{lineStart, at, 0, 0, at, 0, std::nullopt});
      // The whole line is in `line` only where nothing was cut or dropped from it.
      if (at - lineStart == line.size() + 1) {
        doc.pages.back().ordinal = labelOrdinal(line);
      }
      section = Section::Page;
      inPageComments = true;
      inPageSetup = false;
      pageSetupSeen = false;
      continue;
    }
    if (startsWith(line, "%%Trailer") || startsWith(line, "%%EOF")) {
      if (section == Section::Page) {
        doc.pages.back().end = lineStart;
        finishPage();
      } else if (section == Section::Header) {
        endComments(lineStart);
        doc.headerEnd = lineStart;
      }
      if (section != Section::Trailer) {
        doc.trailerBegin = lineStart;
      }
      section = Section::Trailer;
      if (startsWith(line, "%%EOF")) {
        doc.eofEnd = at;
        eofSeen = true;
        break;
      }
      continue;
    }
    if (startsWith(line, "%%Pages:") && section != Section::Page) {
      long count = 0;
      const std::string_view value = line.substr(8);
      std::size_t i = 0;
      while (i < value.size() && value[i] == ' ') {
        ++i;
      }
      const auto parsed = std::from_chars(value.data() + i, value.data() + value.size(), count);
      if (parsed.ec == std::errc() && count >= 0) {
        declaredPages = count;
      }
      continue;
    }
    if (section == Section::Header) {
      if (startsWith(line, "%%EndComments")) {
        endComments(at);
      } else if (startsWith(line, "%%Begin")) {
        endComments(lineStart);
      }
      if (startsWith(line, "%%EndSetup") && !setupEndSeen) {
        doc.setupEnd = lineStart;
        setupEndSeen = true;
      } else if ((startsWith(line, "%%DocumentMedia:") || continuesMedia) && !commentsEnded) {
        if (mediaList.size() < limits.maxMedia) {
          if (auto entry = documentMedia(line.substr(continuesMedia ? 3 : 16))) {
            mediaList.push_back(std::move(*entry));
          }
        }
        inDocumentMedia = true;
      } else if (startsWith(line, "%%BoundingBox:") && !bbox) {
        bbox = boundingBox(line.substr(14));
      }
      continue;
    }
    if (section == Section::Page) {
      // Only the comments at the page's start and in its setup are its own; later ones belong to
      // its content.
      DscPage& page = doc.pages.back();
      if (inPageComments || inPageSetup) {
        if (startsWith(line, "%%PageMedia:") && !pageMedia) {
          const std::string_view name = trimmed(line.substr(12));
          for (const MediaEntry& entry : mediaList) {
            if (entry.name == name) {
              pageMedia = entry.size;
              break;
            }
          }
        } else if (startsWith(line, "%%PageBoundingBox:") && !pageBox) {
          pageBox = boundingBox(line.substr(18));
        }
      }
      if (startsWith(line, "%%EndPageSetup")) {
        if (pageSetupSeen) {
          inPageSetup = false;
          inPageComments = false;
          page.setupEnd = lineStart;
          page.bodyBegin = at;
        }
      } else if (startsWith(line, "%%BeginPageSetup") && (inPageComments || pageSetupSeen)) {
        // A second page setup stands behind a filter's own.
        if (!pageSetupSeen) {
          page.setupBegin = at;
        }
        inPageSetup = true;
        pageSetupSeen = true;
      } else if (inPageComments && !inPageSetup) {
        page.bodyBegin = at;
      }
    }
  }

  if (bytes.failed()) {
    result.error = "cannot be read";
    return result;
  }
  if (doc.pages.empty()) {
    result.error = "no pages";
    return result;
  }
  if (!eofSeen) {
    result.error = "truncated: no %%EOF";
    return result;
  }
  if (declaredPages && static_cast<std::size_t>(*declaredPages) != doc.pages.size()) {
    result.error = "truncated: " + std::to_string(*declaredPages) + " pages declared, " +
                   std::to_string(doc.pages.size()) + " found";
    return result;
  }
  if (!setupEndSeen) {
    doc.setupEnd = doc.headerEnd;
  }
  doc.commentsEnd = std::min(doc.commentsEnd, doc.setupEnd);
  if (!mediaList.empty()) {
    doc.media = mediaList.front().size;
  } else {
    doc.media = bbox;
  }
  result.document = std::move(doc);
  return result;
}

}  // namespace

DscReadResult DscRead(std::string_view bytes, const DscLimits& limits) {
  DscBytes source(bytes);
  return readDsc(source, limits);
}

DscReadResult DscReadInChunks(std::string_view bytes, std::size_t chunk, const DscLimits& limits) {
  DscBytes source(bytes, std::max(chunk, limits.maxCommentLine + 1));
  return readDsc(source, limits);
}

DscReadResult DscReadFile(int fd, std::size_t size, const DscLimits& limits) {
  DscBytes source(fd, size, std::max(kFileChunk, limits.maxCommentLine + 1));
  return readDsc(source, limits);
}

void DscWithPageCount(std::string_view part, std::size_t pages,
                      const std::function<void(std::string_view)>& emit) {
  // Only the few count lines are looked at: the rest goes on as runs of `part` itself, which the
  // output copies without this process reading them.
  constexpr std::string_view kPages = "%%Pages:";
  std::size_t runBegin = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = part.find(kPages, at);
    if (hit == std::string_view::npos) {
      break;
    }
    at = hit + 1;
    if (hit != 0 && part[hit - 1] != '\n') {
      continue;
    }
    std::size_t next = part.find('\n', hit);
    next = next == std::string_view::npos ? part.size() : next + 1;
    at = next;
    if (part.substr(hit, next - hit).find("(atend)") != std::string_view::npos) {
      continue;
    }
    emit(part.substr(runBegin, hit - runBegin));
    emit("%%Pages: " + std::to_string(pages) + "\n");
    runBegin = next;
  }
  emit(part.substr(runBegin));
}
