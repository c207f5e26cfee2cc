// Reads the queue's PPD for the toolkit: page sizes and the setup code of a choice.
#include "PpdCodes.h"

#include "FdCloser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace {

struct CommonSize {
  std::string_view name;
  double width;
  double height;
};

// Fallback sizes in points for pageSize, used when the PPD gives no usable dimension. Names here
// must match exactly, while the PPD lookup ignores case.
constexpr CommonSize kCommonSizes[] = {
    {"A3", 842, 1191},    {"A4", 595, 842},     {"A5", 420, 595},
    {"Letter", 612, 792}, {"Legal", 612, 1008}, {"Tabloid", 792, 1224},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      // Only ASCII letters are folded, so the result does not depend on the locale.
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool lineEnd(char c) {
  return c == '\n' || c == '\r';
}

bool blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

PpdCodes PpdCodes::fromEnvironment() {
  const char* path = std::getenv("PPD");
  // Without a path the object has no entries: featureCode then returns nothing, and pageSize knows
  // only the common sizes.
  return path != nullptr && *path != '\0' ? fromFile(path) : PpdCodes();
}

PpdCodes PpdCodes::fromFile(const std::string& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat info {};
  // The type and size are checked on the open descriptor, so they describe the very file that is
  // read, and before a buffer of that size is allocated.
  if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) > kMaxSize) {
    return {};
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(file.fd, text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A read error, or a file that became shorter since fstat, gives an empty result rather than a
    // PPD parsed from part of its text.
    if (got <= 0) {
      return {};
    }
    have += static_cast<std::size_t>(got);
  }
  return fromText(std::move(text));
}

// Each line starting with '*' (but not "*%", a comment) is "*Keyword[ Option[/Text]]: value";
// a value in quotes may run over several lines, and an "*End" line may follow it.
PpdCodes PpdCodes::fromText(std::string text) {
  constexpr std::string_view kSignature = "*PPD-Adobe:";
  if (text.size() > kMaxSize || text.compare(0, kSignature.size(), kSignature) != 0) {
    return {};
  }
  PpdCodes ppd;
  const std::string_view all(text);
  const std::size_t size = all.size();
  std::size_t at = 0;
  while (at < size) {
    const std::size_t lineStart = at;
    const std::size_t eol = [&] {
      std::size_t i = at;
      while (i < size && !lineEnd(all[i])) {
        ++i;
      }
      return i;
    }();
    at = eol;
    // Taking the whole run of line-end characters handles CR LF and blank lines alike.
    while (at < size && lineEnd(all[at])) {
      ++at;
    }
    if (all[lineStart] != '*' || (lineStart + 1 < size && all[lineStart + 1] == '%')) {
      continue;
    }
    Entry entry;
    std::size_t i = lineStart + 1;
    while (i < eol && !blank(all[i]) && all[i] != ':') {
      ++i;
    }
    // Entries store an offset and a length instead of views, because the text is moved into the
    // result at the end and a short string's characters change address when moved.
    entry.keyword = {lineStart + 1, i - lineStart - 1};
    while (i < eol && blank(all[i])) {
      ++i;
    }
    // In "*PageSize A4/ISO A4: ..." the option is "A4"; the text between the slash and the colon
    // is passed over.
    if (i < eol && all[i] != ':') {
      const std::size_t optionStart = i;
      while (i < eol && all[i] != '/' && all[i] != ':') {
        ++i;
      }
      std::size_t optionEnd = i;
      while (optionEnd > optionStart && blank(all[optionEnd - 1])) {
        --optionEnd;
      }
      entry.option = {optionStart, optionEnd - optionStart};
      while (i < eol && all[i] != ':') {
        ++i;
      }
    }
    if (i >= eol || entry.keyword.size == 0) {
      continue;  // no value ("*End", or not a keyword line at all)
    }
    ++i;
    while (i < eol && blank(all[i])) {
      ++i;
    }
    if (i < eol && all[i] == '"') {
      // The closing quote is searched for in the whole text, not just up to eol, so a value can
      // span lines. If there is none, the entire PPD is dropped, including the entries already
      // read.
      const std::size_t close = all.find('"', i + 1);
      if (close == std::string_view::npos) {
        return {};
      }
      entry.value = {i + 1, close - i - 1};
      entry.quoted = true;
      // The rest of the closing line belongs to this entry.
      at = close + 1;
      // This replaces the position set from eol, so lines inside the quoted value are not read as
      // keywords. It stops on the line end, which the next round sees as an empty line and skips.
      while (at < size && !lineEnd(all[at])) {
        ++at;
      }
    } else {
      std::size_t end = eol;
      while (end > i && blank(all[end - 1])) {
        --end;
      }
      entry.value = {i, end - i};
    }
    ppd.entries_.push_back(entry);
  }
  // The move has to wait until the loop is done, since all is a view of this string.
  ppd.text_ = std::move(text);
  return ppd;
}

// The first match in file order wins when a choice appears twice. Keywords are compared exactly,
// options without regard to case. The pointer refers to an element of entries_, so it must not
// outlive this object.
const PpdCodes::Entry* PpdCodes::find(std::string_view keyword, std::string_view option) const {
  for (const Entry& entry : entries_) {
    if (view(entry.keyword) == keyword && equalsIgnoringCase(view(entry.option), option)) {
      return &entry;
    }
  }
  return nullptr;
}

std::optional<DscSize> PpdCodes::pageSize(std::string_view name) const {
  // A size the PPD offers as a PageSize choice, with its "width height" dimension.
  if (find("PageSize", name) != nullptr) {
    if (const Entry* dimension = find("PaperDimension", name)) {
      const std::string_view value = view(dimension->value);
      double numbers[2] = {0, 0};
      std::size_t i = 0;
      std::size_t count = 0;
      while (count < 2) {
        // std::from_chars does not skip leading blanks, so "595 842" needs this before its second
        // number.
        while (i < value.size() && blank(value[i])) {
          ++i;
        }
        const auto parsed =
            std::from_chars(value.data() + i, value.data() + value.size(), numbers[count]);
        if (parsed.ec != std::errc()) {
          break;
        }
        i = static_cast<std::size_t>(parsed.ptr - value.data());
        ++count;
      }
      // A missing, non-positive or oversized dimension is not an error: control falls through to
      // the common sizes.
      if (count == 2 && numbers[0] > 0 && numbers[1] > 0 && numbers[0] < 1e5 && numbers[1] < 1e5) {
        return DscSize{numbers[0], numbers[1]};
      }
    }
  }
  for (const auto& common : kCommonSizes) {
    if (common.name == name) {
      return DscSize{common.width, common.height};
    }
  }
  return std::nullopt;
}

// The code is wrapped so that a printer which rejects it can carry on: the bracket sets a mark,
// stopped catches an error in the procedure, and cleartomark removes whatever was left on the
// stack. An empty result means there is nothing to send, which ApplyBooklet uses to fall back to
// its own setpagedevice call.
std::string PpdCodes::featureCode(std::string_view option, std::string_view choice) const {
  const Entry* found = find(option, choice);
  // An unquoted value is a symbol or plain word, not code this reader can send.
  if (found == nullptr || !found->quoted || found->value.size == 0) {
    return {};
  }
  const std::string_view code = view(found->value);
  std::string text = "[{\n%%BeginFeature: *";
  text += option;
  text += ' ';
  // The option is written as the PPD spells it, which may differ in case from the caller's choice.
  text += view(found->option);
  text += '\n';
  text += code;
  // The closing comment must start a line of its own; joined to the code it would not be a DSC
  // comment, and code ending in a PostScript comment would swallow it.
  if (text.back() != '\n' && text.back() != '\r') {
    text += '\n';
  }
  text += "%%EndFeature\n} stopped cleartomark\n";
  return text;
}
