// psfilter's print stream between two files, with the job's options carried along.
#pragma once

#include "CVPrintOptions.h"
#include "CVText.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Moves a print stream from one buffered file to another, byte by byte or line by line, and carries
// the job's options to whoever only holds the stream.
class CVPrintJob {
 public:
  // Each file is closed on destruction only when its flag says so; otherwise the caller keeps it
  // open for the lifetime of the object.
  CVPrintJob(std::FILE* inputFile, bool closeInputWhenDone, std::FILE* outputFile,
             bool closeOutputWhenDone);
  CVPrintJob(std::FILE* inputFile, std::FILE* outputFile);
  ~CVPrintJob();
  CVPrintJob(const CVPrintJob&) = delete;
  CVPrintJob& operator=(const CVPrintJob&) = delete;

  static std::shared_ptr<CVPrintJob> printJobWithInputFileOutputFile(std::FILE* inputFile,
                                                                     std::FILE* outputFile);
  static std::shared_ptr<CVPrintJob> printJobWithFiles(std::FILE* inputFile,
                                                       bool closeInputWhenDone,
                                                       std::FILE* outputFile,
                                                       bool closeOutputWhenDone);

  const std::shared_ptr<CVPrintOptions>& printOptions() const { return _printOptions; }
  void setPrintOptions(std::shared_ptr<CVPrintOptions> printOptions) {
    _printOptions = std::move(printOptions);
  }

  // The next line's bytes, its line feed included when it has one; none at the end or on an error.
  std::optional<std::string> readLine();
  // The next line decoded to text; none at the end, on an error, or when the bytes are not valid in
  // the encoding (they are consumed all the same).
  std::optional<std::string> readLineWithEncoding(CVStringEncoding encoding);

  // Copies bytes to the output until the marker has been copied (true) or the input ends (false).
  // A byte that breaks a partial match can still start or continue a shorter one, so the marker is
  // found wherever it stands.
  bool passDataThroughUntilMarker(std::string_view marker);
  bool passDataThroughUntilMarkerString(std::string_view marker);
  bool passDataThroughUntilMarkerStringWithEncoding(std::string_view marker,
                                                    CVStringEncoding encoding);

  void writeData(std::string_view bytes);
  void writeString(std::string_view text);
  // Text that cannot be represented in the encoding is written as nothing.
  void writeStringWithEncoding(std::string_view text, CVStringEncoding encoding);

 private:
  std::FILE* _inFile;
  std::FILE* _outFile;
  bool _closeInputWhenDone;
  bool _closeOutputWhenDone;
  std::shared_ptr<CVPrintOptions> _printOptions;
};
