// psfilter's file helpers: owned streams, temporary files removed on exit, spooling.
#pragma once

#include "CVFormat.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct CVFileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) {
      std::fclose(file);
    }
  }
};
// An owned buffered file stream, closed when the handle goes.
using CVFileHandle = std::unique_ptr<std::FILE, CVFileCloser>;

// An owned file descriptor (none when negative), closed when the object goes.
class CVFileDescriptor {
 public:
  explicit CVFileDescriptor(int fd = -1) : _fd(fd) {}
  ~CVFileDescriptor() { reset(); }
  CVFileDescriptor(const CVFileDescriptor&) = delete;
  CVFileDescriptor& operator=(const CVFileDescriptor&) = delete;
  int get() const { return _fd; }
  // Closes the descriptor now.
  void reset();

 private:
  int _fd;
};

// A file the holder made and must remove: removed when the object goes, unless released.
class CVTemporaryFile {
 public:
  CVTemporaryFile() = default;
  explicit CVTemporaryFile(std::string path) : _path(std::move(path)) {}
  ~CVTemporaryFile() { reset(); }
  CVTemporaryFile(CVTemporaryFile&& other) noexcept : _path(std::exchange(other._path, {})) {}
  CVTemporaryFile& operator=(CVTemporaryFile&& other) noexcept;
  CVTemporaryFile(const CVTemporaryFile&) = delete;
  CVTemporaryFile& operator=(const CVTemporaryFile&) = delete;

  const std::string& path() const { return _path; }
  explicit operator bool() const { return !_path.empty(); }
  // Removes the file now (a failure to remove is ignored) and forgets it.
  void reset();
  // Hands the file over to the caller, who then removes it.
  std::string release() { return std::exchange(_path, {}); }

 private:
  std::string _path;
};

class CVFileUtilities {
 public:
  CVFileUtilities() = delete;

  // Path of a new, empty, closed file in the temporary directory named jobfilter-XXXXXX, or none.
  static std::optional<std::string> generateTemporaryFilename();
  // As above with the given prefix in front of the six unique characters.
  static std::optional<std::string> generateTemporaryFilenameWithPrefix(std::string_view prefix);

  // TMPDIR when set and not empty, else /tmp; never ends in a slash unless it is the root.
  static std::string temporaryDirectory();

  // A read-write file in the temporary directory that has no name and vanishes when closed.
  static CVFileHandle openAnonymousTemporaryFile();
};

// Copies the input to its end in blocks of 16 KiB. True when the end of the input was reached and
// every block was written whole; a read error or a short write gives false. Closes and flushes
// neither file.
bool spoolToFile(std::FILE* input, std::FILE* output);

// The same copy with the same result, done by the kernel (copy_file_range, sendfile, splice) where
// both streams have descriptors that allow it; otherwise, and for whatever the kernel could not
// move, spoolToFile. Flushes the output first. An input that is not a regular file must not have
// been read from through its stream yet. Once the kernel has copied, the input stream's own
// position stays where it was: read nothing more through it.
bool copyToEnd(std::FILE* input, std::FILE* output);

// Writes the formatted text and a line feed to standard error in one unbuffered write.
void WriteLogString(std::string_view line);

template <class... Args>
void WriteLog(std::string_view format, const Args&... args) {
  WriteLogString(CVFormat(format, args...));
}
