// Copies the print stream from input to output by bytes or lines, and holds the job's options.
#include "CVPrintJob.h"

#include <vector>

// Takes bytes from one stdio file and puts them on another, with reading and copying sharing the
// input's file position. readLine consumes a line without writing it, so a caller has to write
// back whatever should reach the output, while the pass-through calls copy as they read. The
// variants that take an encoding convert first and then rely on the byte versions.
CVPrintJob::CVPrintJob(std::FILE* inputFile, bool closeInputWhenDone, std::FILE* outputFile,
                       bool closeOutputWhenDone)
    : _inFile(inputFile),
      _outFile(outputFile),
      _closeInputWhenDone(closeInputWhenDone),
      _closeOutputWhenDone(closeOutputWhenDone) {}

CVPrintJob::CVPrintJob(std::FILE* inputFile, std::FILE* outputFile)
    : CVPrintJob(inputFile, false, outputFile, false) {}

CVPrintJob::~CVPrintJob() {
  if (_closeInputWhenDone && _inFile != nullptr) {
    std::fclose(_inFile);
  }
  if (_closeOutputWhenDone && _outFile != nullptr) {
    std::fclose(_outFile);
  }
}

std::shared_ptr<CVPrintJob> CVPrintJob::printJobWithInputFileOutputFile(std::FILE* inputFile,
                                                                        std::FILE* outputFile) {
  return std::make_shared<CVPrintJob>(inputFile, outputFile);
}

std::shared_ptr<CVPrintJob> CVPrintJob::printJobWithFiles(std::FILE* inputFile,
                                                          bool closeInputWhenDone,
                                                          std::FILE* outputFile,
                                                          bool closeOutputWhenDone) {
  return std::make_shared<CVPrintJob>(inputFile, closeInputWhenDone, outputFile,
                                      closeOutputWhenDone);
}

std::optional<std::string> CVPrintJob::readLine() {
  // Both flags stick on the stream, so after the end or an error further calls return none without
  // reading again.
  if (std::feof(_inFile) || std::ferror(_inFile)) {
    return std::nullopt;
  }
  std::string line;
  line.reserve(256);
  for (;;) {
    const int c = std::getc(_inFile);
    if (c == EOF) {
      break;
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      break;
    }
  }
  // Input ending in a line feed sets the end flag only on the read after it, which lands here.
  // "a\nb" gives "a\n", then "b", then none.
  if (line.empty()) {
    return std::nullopt;
  }
  return line;
}

std::optional<std::string> CVPrintJob::readLineWithEncoding(CVStringEncoding encoding) {
  auto bytes = readLine();
  if (!bytes) {
    return std::nullopt;
  }
  return CVDecodeString(*bytes, encoding);
}

bool CVPrintJob::passDataThroughUntilMarker(std::string_view marker) {
  // Nothing is read in this case, and the matching below can rely on marker[0] existing.
  if (marker.empty()) {
    return true;
  }
  // For each matched length, the longest proper prefix of the marker that is also a suffix of it:
  // where a mismatch falls back to before the byte is tested again.
  std::vector<std::size_t> fallback(marker.size(), 0);
  // For the marker "aab" this gives 0, 1, 0: after "aa" one matched "a" can be kept.
  for (std::size_t i = 1, k = 0; i < marker.size(); ++i) {
    while (k > 0 && marker[i] != marker[k]) {
      k = fallback[k - 1];
    }
    if (marker[i] == marker[k]) {
      ++k;
    }
    fallback[i] = k;
  }

  std::size_t position = 0;
  for (;;) {
    const int c = std::getc(_inFile);
    if (c == EOF) {
      return false;
    }
    const char byte = static_cast<char>(c);
    // With "aab" and the input "aaab", the third "a" drops position from 2 to 1 and then matches
    // again, so the final "b" completes the marker.
    while (position > 0 && byte != marker[position]) {
      position = fallback[position - 1];
    }
    if (byte == marker[position]) {
      ++position;
    }
    // Written before the completion test, so the marker's last byte is copied too and the next
    // read starts right behind it.
    std::putc(c, _outFile);
    if (position == marker.size()) {
      return true;
    }
  }
}

bool CVPrintJob::passDataThroughUntilMarkerString(std::string_view marker) {
  return passDataThroughUntilMarkerStringWithEncoding(marker, CVStringEncoding::UTF8);
}

bool CVPrintJob::passDataThroughUntilMarkerStringWithEncoding(std::string_view marker,
                                                              CVStringEncoding encoding) {
  // A marker that cannot be encoded gives false before any input is read, so false does not always
  // mean that the input has ended.
  auto bytes = CVEncodeString(marker, encoding);
  if (!bytes) {
    return false;
  }
  return passDataThroughUntilMarker(*bytes);
}

void CVPrintJob::writeData(std::string_view bytes) {
  if (!bytes.empty()) {
    std::fwrite(bytes.data(), 1, bytes.size(), _outFile);
  }
}

void CVPrintJob::writeString(std::string_view text) {
  writeStringWithEncoding(text, CVStringEncoding::UTF8);
}

void CVPrintJob::writeStringWithEncoding(std::string_view text, CVStringEncoding encoding) {
  if (auto bytes = CVEncodeString(text, encoding)) {
    writeData(*bytes);
  }
}
