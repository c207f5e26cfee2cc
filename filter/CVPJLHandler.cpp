// Walks the PJL lines of the job-control header and writes the header with the rules' edits.
#include "CVPJLHandler.h"

#include "CVText.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace {

constexpr std::string_view kEnterLanguage = "@PJL ENTER LANGUAGE";

// The line as text for the rules: every byte that is not part of a valid UTF-8 sequence becomes
// U+FFFD. A name cut inside a character by libcups must not keep the rules from the line.
std::string decodeReplacingInvalidBytes(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string text;
  text.reserve(bytes.size() + 8);
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c = 0;
    U8_NEXT(s, offset, length, c);
    if (c < 0) {
      text += "\xEF\xBF\xBD";
    } else {
      text.append(
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
  }
  return text;
}

}  // namespace

void CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(const std::shared_ptr<CVPrintJob>& printJob,
                                                      const CVPJLRule& rule) {
  CVPJLHandler handler(printJob);
  handler.moveToFirstPJLLine();
  handler.enumeratePJLUsingBlock(rule);
}

CVPJLHandler::CVPJLHandler(std::shared_ptr<CVPrintJob> printJob)
    : _printJob(std::move(printJob)), _universalExitLanguageMarker(CVUniversalExitLanguageMarker) {}

void CVPJLHandler::moveToFirstPJLLine() {
  _printJob->passDataThroughUntilMarker(_universalExitLanguageMarker);
}

void CVPJLHandler::enumeratePJLUsingBlock(const CVPJLRule& rule) {
  for (;;) {
    auto bytes = _printJob->readLine();
    if (!bytes) {
      return;
    }
    // A line that is not valid UTF-8 is matched on its decoding; its own bytes are written when
    // the rules keep it.
    const bool valid = CVIsValidUTF8(*bytes);
    const std::string original = valid ? std::string() : *bytes;
    _currentLine = valid ? std::move(*bytes) : decodeReplacingInvalidBytes(*bytes);
    _removeCurrentLine = false;
    _currentLineIsDSSC = _currentLine.starts_with(CVDSSCLinePrefix);
    _beforeLines.clear();
    _afterLines.clear();

    // The rule sees the line as read, even after it has replaced it.
    const std::string lineAsRead = _currentLine;
    rule(*this, lineAsRead);

    // Bytes as they are: a value from the job that is not valid UTF-8 must not lose its line.
    for (const auto& line : _beforeLines) {
      _printJob->writeData(line);
    }
    const bool kept = !valid && _currentLine == lineAsRead;
    if (!_removeCurrentLine) {
      _printJob->writeData(kept ? original : _currentLine);
    }
    for (const auto& line : _afterLines) {
      _printJob->writeData(line);
    }
    _beforeLines.clear();
    _afterLines.clear();

    // The prefix is ASCII, so the decoding starts with it exactly when the bytes do.
    if (_currentLine.starts_with(kEnterLanguage)) {
      return;
    }
  }
}

std::optional<std::string> CVPJLHandler::DSSCCommand() const {
  if (!_currentLineIsDSSC) {
    return std::nullopt;
  }
  // Cut behind the prefix's 24 characters, counted as characters of whatever the line is now.
  const auto* s = reinterpret_cast<const uint8_t*>(_currentLine.data());
  const auto length = static_cast<int64_t>(_currentLine.size());
  int64_t offset = 0;
  for (std::size_t characters = 0; characters < CVDSSCLinePrefix.size() && offset < length;
       ++characters) {
    U8_FWD_1(s, offset, length);
  }
  return _currentLine.substr(static_cast<std::size_t>(offset));
}

std::string CVPJLHandler::formatDSSCLineArguments(std::string_view format,
                                                  std::span<const CVFormatArgument> arguments) {
  std::string line(CVDSSCLinePrefix);
  line += CVFormatString(format, arguments);
  line += "\r\n";
  return line;
}
