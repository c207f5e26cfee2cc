#include "CVFileUtilities.h"

#include "CVCancel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

CVTemporaryFile& CVTemporaryFile::operator=(CVTemporaryFile&& other) noexcept {
  if (this != &other) {
    reset();
    _path = std::exchange(other._path, {});
  }
  return *this;
}

void CVTemporaryFile::reset() {
  if (!_path.empty()) {
    ::unlink(_path.c_str());
    CVCancel::disownFile(_path);
    _path.clear();
  }
}

std::string CVFileUtilities::temporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string directory = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  while (directory.size() > 1 && directory.back() == '/') {
    directory.pop_back();
  }
  return directory;
}

std::optional<std::string> CVFileUtilities::generateTemporaryFilename() {
  return generateTemporaryFilenameWithPrefix("jobfilter");
}

std::optional<std::string> CVFileUtilities::generateTemporaryFilenameWithPrefix(
    std::string_view prefix) {
  std::string directory = temporaryDirectory();
  std::string path = directory == "/" ? directory : directory + "/";
  path.append(prefix);
  path.append("-XXXXXX");

  // The name must fit the 1024-byte buffer the name has always been made in, NUL included.
  char buffer[1024];
  if (path.size() >= sizeof buffer || path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);

  const int fd = ::mkstemp(buffer);
  if (fd < 0) {
    return std::nullopt;
  }
  ::close(fd);
  CVCancel::ownFile(buffer);
  return std::string(buffer);
}

CVFileHandle CVFileUtilities::openAnonymousTemporaryFile() {
  const std::string directory = temporaryDirectory();
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // File systems without unnamed files: make a named one and unlink it at once.
    auto path = generateTemporaryFilenameWithPrefix("jobheader");
    if (!path) {
      return nullptr;
    }
    fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
    ::unlink(path->c_str());
    CVCancel::disownFile(*path);
    if (fd < 0) {
      return nullptr;
    }
  }
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  return CVFileHandle(file);
}

bool spoolToFile(std::FILE* input, std::FILE* output) {
  char buffer[16384];
  for (;;) {
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, input);
    if (read > 0 && std::fwrite(buffer, 1, read, output) < read) {
      return false;
    }
    if (read < sizeof buffer) {
      if (std::ferror(input)) {
        return false;
      }
      if (std::feof(input)) {
        return true;
      }
    }
  }
}

void WriteLogString(std::string_view line) {
  // One message, one line: values from the job or the directory could otherwise add lines that
  // CUPS obeys ("STATE:", "PPD:").
  std::string text;
  text.reserve(line.size() + 1);
  for (const char c : line) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      text.push_back(c);
    }
  }
  text.push_back('\n');
  ssize_t written = 0;
  do {
    written = ::write(STDERR_FILENO, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
}
