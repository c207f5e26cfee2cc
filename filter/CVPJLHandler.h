// The PJL header walker: one rule call per line, with edits collected and written after each.
#pragma once

#include "CVFormat.h"
#include "CVPrintJob.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view CVUniversalExitLanguageMarker = "\x1b%-12345X";
inline constexpr std::string_view CVDSSCLinePrefix = "@PJL COMMENT DSSC PRINT ";

class CVPJLHandler;
// Called once per header line with the handler and the line as read (line end included). Edits
// made through the handler are collected and written after the call returns.
using CVPJLRule = std::function<void(CVPJLHandler& handler, const std::string& line)>;

// Walks the PJL lines of a job-control header, from the line behind the universal exit language
// marker through the "@PJL ENTER LANGUAGE" line, and writes each line as the rule left it.
class CVPJLHandler {
 public:
  static void enumeratePJLFromPrintJobUsingBlock(const std::shared_ptr<CVPrintJob>& printJob,
                                                 const CVPJLRule& rule);

  explicit CVPJLHandler(std::shared_ptr<CVPrintJob> printJob);

  // Copies everything up to and including the marker unchanged.
  void moveToFirstPJLLine();
  void enumeratePJLUsingBlock(const CVPJLRule& rule);

  // Whether the line, as read, is a DSSC line.
  bool currentLineIsDSSC() const { return _currentLineIsDSSC; }
  // The current text from its 25th character on (the DSSC command, line end included), or none
  // when the line as read is not a DSSC line. Ask before replacing the line.
  std::optional<std::string> DSSCCommand() const;

  void removeCurrentLine() { _removeCurrentLine = true; }
  void replaceCurrentLine(std::string line) { _currentLine = std::move(line); }
  void insertLineBeforeCurrentLine(std::string line) { _beforeLines.push_back(std::move(line)); }
  void addLineAfterCurrentLine(std::string line) { _afterLines.push_back(std::move(line)); }

  template <class... Args>
  void replaceCurrentLineWithDSSCLineWithFormat(std::string_view format, const Args&... args) {
    replaceCurrentLine(formatDSSCLine(format, args...));
  }
  template <class... Args>
  void insertDSSCLineBeforeCurrentLineWithFormat(std::string_view format, const Args&... args) {
    insertLineBeforeCurrentLine(formatDSSCLine(format, args...));
  }
  template <class... Args>
  void addDSSCLineAfterCurrentLineWithFormat(std::string_view format, const Args&... args) {
    addLineAfterCurrentLine(formatDSSCLine(format, args...));
  }

  // "@PJL COMMENT DSSC PRINT " + the formatted command + CR LF.
  static std::string formatDSSCLineArguments(std::string_view format,
                                             std::span<const CVFormatArgument> arguments);
  template <class... Args>
  static std::string formatDSSCLine(std::string_view format, const Args&... args) {
    std::string line(CVDSSCLinePrefix);
    line += CVFormat(format, args...);
    line += "\r\n";
    return line;
  }

 private:
  std::shared_ptr<CVPrintJob> _printJob;
  std::string_view _universalExitLanguageMarker;
  std::string _currentLine;
  bool _removeCurrentLine = false;
  bool _currentLineIsDSSC = false;
  std::vector<std::string> _beforeLines;
  std::vector<std::string> _afterLines;
};
