// Reads a DSC PostScript job's outline: header, setup, pages and trailer as byte offsets.
#include "DscDocument.h"

#include <charconv>
#include <cstring>

namespace {

constexpr std::size_t kSignatureWindow = 64 * 1024;

bool startsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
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

std::optional<DscSize> sizeFrom(double width, double height) {
  if (!(width > 0 && height > 0 && width < 1e5 && height < 1e5)) {
    return std::nullopt;
  }
  return DscSize{width, height};
}

// "%%DocumentMedia: name width height ..."
std::optional<DscSize> documentMedia(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == ' ') {
    ++i;
  }
  while (i < value.size() && value[i] != ' ') {
    ++i;
  }
  double numbers[2];
  if (readNumbers(value.substr(i), numbers, 2) != 2) {
    return std::nullopt;
  }
  return sizeFrom(numbers[0], numbers[1]);
}

std::optional<DscSize> boundingBox(std::string_view value) {
  double numbers[4];
  if (readNumbers(value, numbers, 4) != 4) {
    return std::nullopt;
  }
  return sizeFrom(numbers[2], numbers[3]);
}

// The start of the first line behind `at` that begins with "%%", or the end.
std::size_t nextCommentLine(std::string_view bytes, std::size_t at) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  while (at < size) {
    const void* found = std::memchr(data + at, '%', size - at);
    if (found == nullptr) {
      return size;
    }
    const auto percent = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (percent > 0 && data[percent - 1] == '\n' && percent + 1 < size &&
        data[percent + 1] == '%') {
      return percent;
    }
    at = percent + 1;
  }
  return size;
}

// A line without its line end.
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

DscReadResult DscRead(std::string_view bytes, const DscLimits& limits) {
  DscReadResult result;
  DscDocument doc;

  // The document starts at a "%!PS-Adobe" line near the front; a job-control header may precede.
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < bytes.size() && at < kSignatureWindow;) {
    if (startsWith(bytes.substr(at), "%!PS-Adobe-")) {
      start = at;
      break;
    }
    const void* newline = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    if (newline == nullptr) {
      break;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data()) + 1;
  }
  if (start == std::string_view::npos) {
    result.error = "not a DSC PostScript document";
    return result;
  }
  doc.begin = start;

  enum class Section { Header, Page, Trailer };
  Section section = Section::Header;
  std::size_t nesting = 0;
  bool setupEndSeen = false;
  bool inPageComments = false;
  bool inPageSetup = false;
  bool eofSeen = false;
  std::optional<long> declaredPages;
  std::optional<DscSize> media;
  std::optional<DscSize> bbox;

  std::size_t at = start;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2 || bytes[at] != '%' || bytes[at + 1] != '%') {
      // Only "%%" lines matter, and content has few "%": go straight to the next line that
      // starts with "%%".
      if (section == Section::Page && !inPageSetup) {
        inPageComments = false;
      }
      at = nextCommentLine(bytes, at);
      continue;
    }
    const void* newline = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    const std::size_t next =
        newline == nullptr
            ? bytes.size()
            : static_cast<std::size_t>(static_cast<const char*>(newline) - bytes.data()) + 1;
    const std::string_view line = trimmed(bytes.substr(at, next - at));
    const std::size_t lineStart = at;
    at = next;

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
        doc.headerEnd = lineStart;
      } else {
        doc.pages.back().end = lineStart;
      }
      doc.pages.push_back(DscPage{lineStart, at, 0, at, 0});
      section = Section::Page;
      inPageComments = true;
      inPageSetup = false;
      continue;
    }
    if (startsWith(line, "%%Trailer") || startsWith(line, "%%EOF")) {
      if (section == Section::Page) {
        doc.pages.back().end = lineStart;
      } else if (section == Section::Header) {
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
      if (startsWith(line, "%%EndSetup") && !setupEndSeen) {
        doc.setupEnd = lineStart;
        setupEndSeen = true;
      } else if (startsWith(line, "%%DocumentMedia:") && !media) {
        media = documentMedia(line.substr(16));
      } else if (startsWith(line, "%%BoundingBox:") && !bbox) {
        bbox = boundingBox(line.substr(14));
      }
      continue;
    }
    if (section == Section::Page) {
      // Only the comments at the page's start are its own; later ones belong to its content.
      DscPage& page = doc.pages.back();
      if (inPageSetup) {
        if (startsWith(line, "%%EndPageSetup")) {
          inPageSetup = false;
          inPageComments = false;
          page.setupEnd = lineStart;
          page.bodyBegin = at;
        }
      } else if (inPageComments) {
        if (startsWith(line, "%%BeginPageSetup")) {
          inPageSetup = true;
        } else {
          page.bodyBegin = at;
        }
      }
    }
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
  doc.media = media ? media : bbox;
  result.document = std::move(doc);
  return result;
}

std::string DscWithPageCount(std::string_view part, std::size_t pages) {
  std::string out;
  out.reserve(part.size() + 16);
  std::size_t at = 0;
  while (at < part.size()) {
    std::size_t next = part.find('\n', at);
    next = next == std::string_view::npos ? part.size() : next + 1;
    const std::string_view line = part.substr(at, next - at);
    if (startsWith(line, "%%Pages:") && line.find("(atend)") == std::string_view::npos) {
      out += "%%Pages: " + std::to_string(pages) + "\n";
    } else {
      out += line;
    }
    at = next;
  }
  return out;
}
