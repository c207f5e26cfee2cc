// The queue's PPD as the toolkit needs it: page sizes and the code that selects a choice.
#pragma once

#include "DscDocument.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The main-keyword lines of a PPD ("*Keyword Option/Text: value"), read by a small bounded reader
// of our own: a tool that runs once per job should not pay for loading a whole printing library
// to look up a handful of strings.
class PpdCodes {
 public:
  static constexpr std::size_t kMaxSize = 16 * 1024 * 1024;

  // No PPD: no code for any choice, and only the common page sizes.
  PpdCodes() = default;
  // The file the PPD environment variable names, as CUPS sets it for filters; no PPD when it is
  // unset or the file cannot be read or is no PPD.
  static PpdCodes fromEnvironment();
  static PpdCodes fromFile(const std::string& path);
  // No PPD when `text` lacks the "*PPD-Adobe:" line, is larger than kMaxSize or leaves a quoted
  // value open.
  static PpdCodes fromText(std::string text);

  bool loaded() const { return !entries_.empty(); }

  // The size of a page size choice: the PPD's, else the common size of that name.
  std::optional<DscSize> pageSize(std::string_view name) const;

  // A page setup fragment selecting `choice` of `option`, wrapped so that a printer without the
  // feature goes on; empty when the PPD has no such choice or it sends nothing.
  std::string featureCode(std::string_view option, std::string_view choice) const;

 private:
  // Offsets into text_, so that the object can move.
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  struct Entry {
    Span keyword;
    Span option;  // empty for "*Keyword: value"
    Span value;   // inside the quotes of a quoted value
    bool quoted = false;
  };

  std::string_view view(Span span) const {
    return std::string_view(text_).substr(span.begin, span.size);
  }
  // The first entry for `option` (case as the PPD's readers ignore it) of `keyword`.
  const Entry* find(std::string_view keyword, std::string_view option) const;

  std::string text_;
  std::vector<Entry> entries_;
};
