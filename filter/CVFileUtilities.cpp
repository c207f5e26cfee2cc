// psfilter's temporary files and folder, and spooling the job from standard input to a file.
#include "CVFileUtilities.h"

#include "CVCancel.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

void CVFileDescriptor::reset() {
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
}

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

namespace {

// The largest count one call may be asked to move; the kernel caps it a little below 2 GiB.
constexpr std::size_t kKernelChunk = 1U << 30;
// A pipe holds 64 KiB by default; asking for more per splice costs nothing.
constexpr std::size_t kSpliceChunk = 1U << 20;
// A larger input pipe halves the switches between the writer and this reader. Any user may grow a
// pipe to 1 MiB; where the system says no, the pipe stays as it was.
constexpr int kInputPipeSize = 1 << 20;

enum class KernelCopy { Done, Failed, Unsupported };

// Errors that say this way of copying does not apply to these descriptors, not that a read or write
// failed; the next way, and finally the stream copy, takes over from where it stopped.
bool isUnsupported(int error) {
  // EAGAIN: a non-blocking descriptor; the stream copy treats that as it always has.
  return error == EINVAL || error == ENOSYS || error == EXDEV || error == EOPNOTSUPP ||
         error == EBADF || error == ESPIPE || error == EAGAIN;
}

// Runs one kind of kernel copy until the end of the input. Done at the end, Failed on a real read
// or write error, Unsupported when the kernel refuses this way (what was moved so far stays moved).
template <class Step>
KernelCopy copyWith(Step step) {
  for (;;) {
    const ssize_t moved = step();
    if (moved > 0) {
      continue;
    }
    if (moved == 0) {
      return KernelCopy::Done;
    }
    if (errno == EINTR) {
      continue;
    }
    return isUnsupported(errno) ? KernelCopy::Unsupported : KernelCopy::Failed;
  }
}

}  // namespace

bool copyToEnd(std::FILE* input, std::FILE* output) {
  if (std::fflush(output) != 0) {
    return false;
  }
  const int in = ::fileno(input);
  const int out = ::fileno(output);
  struct stat inInfo {};
  if (in < 0 || out < 0 || ::fstat(in, &inInfo) != 0) {
    return spoolToFile(input, output);
  }

  if (S_ISREG(inInfo.st_mode) && inInfo.st_size > 0) {
    // Offsets are passed explicitly; the stream's position (its buffer included) is where the copy
    // starts. A file that reports no size may be a kernel pseudo-file, which only reading shows.
    const off_t start = ::ftello(input);
    if (start < 0) {
      return spoolToFile(input, output);
    }
    off_t position = start;
    KernelCopy result =
        copyWith([&] { return ::copy_file_range(in, &position, out, nullptr, kKernelChunk, 0); });
    if (result == KernelCopy::Unsupported) {
      result = copyWith([&] { return ::sendfile(out, in, &position, kKernelChunk); });
    }
    if (result == KernelCopy::Failed) {
      return false;
    }
    if (result == KernelCopy::Done && position >= inInfo.st_size) {
      return true;
    }
    // The stream goes on from where the kernel stopped. Short of the size the kernel saw, reading
    // decides where the end is, as it always did.
    return ::fseeko(input, position, SEEK_SET) == 0 && spoolToFile(input, output);
  }

  if (S_ISFIFO(inInfo.st_mode)) {
    if (::fcntl(in, F_GETPIPE_SZ) < kInputPipeSize) {
      ::fcntl(in, F_SETPIPE_SZ, kInputPipeSize);
    }
    const KernelCopy result =
        copyWith([&] { return ::splice(in, nullptr, out, nullptr, kSpliceChunk, SPLICE_F_MOVE); });
    if (result != KernelCopy::Unsupported) {
      return result == KernelCopy::Done;
    }
  }
  return spoolToFile(input, output);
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
