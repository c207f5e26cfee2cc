#include "CVPJLHandler.h"

#include "CVText.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace {

constexpr std::string_view kEnterLanguage = "@PJL ENTER LANGUAGE";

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
    if (!CVIsValidUTF8(*bytes)) {
      // Not text, so no rule can read it; pass it on rather than cut the header short of its
      // language switch.
      _printJob->writeData(*bytes);
      if (bytes->starts_with(kEnterLanguage)) {
        return;
      }
      continue;
    }

    _currentLine = std::move(*bytes);
    _removeCurrentLine = false;
    _currentLineIsDSSC = _currentLine.starts_with(CVDSSCLinePrefix);
    _beforeLines.clear();
    _afterLines.clear();

    // The rule sees the line as read, even after it has replaced it.
    const std::string lineAsRead = _currentLine;
    rule(*this, lineAsRead);

    for (const auto& line : _beforeLines) {
      _printJob->writeString(line);
    }
    if (!_removeCurrentLine) {
      _printJob->writeString(_currentLine);
    }
    for (const auto& line : _afterLines) {
      _printJob->writeString(line);
    }
    _beforeLines.clear();
    _afterLines.clear();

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
