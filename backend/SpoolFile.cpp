// Copies the job from standard input into nbp's private temporary file, stopping on a cancel.
#include "SpoolFile.h"

#include "CancelSignal.h"
#include "StatusLines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nbp {

namespace {

// Makes a uniquely named temporary file, fills it from the input and owns it until it is unlinked.
// The copy loop waits for input or a cancel, then moves one block, so a SIGTERM is noticed between
// blocks. The descriptor is closed when the copy ends, while the name lives on for the upload and
// is removed by the destructor. A move empties its source, so one object alone unlinks the file.
constexpr size_t kBlockSize = 4096;

// Waits until inputFd has something (data, end of input or an error) or a cancel arrives.
// Returns false when cancelled.
bool waitForInput(int inputFd) {
  int wake = CancelSignal::wakeFd();
  pollfd fds[2] = {{inputFd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    if (CancelSignal::requested())
      return false;
    // Without a wake-up pipe the poll covers the input alone and returns every 200 ms to look at
    // the flag; with one it waits without limit.
    int ready = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 200);
    if (ready < 0 && errno != EINTR)
      return true;  // let read() report what is wrong with the input
    if (CancelSignal::requested())
      return false;
    if (ready > 0 && fds[0].revents != 0)
      return true;
  }
}

// Writes all of data; returns 0 or the errno of the failing write.
int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return EIO;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string errorText(int errorNumber) {
  return std::strerror(errorNumber);
}

}  // namespace

std::optional<SpoolFile> SpoolFile::create(const char* tmpdir) {
  char path[1024];
  int length =
      std::snprintf(path, sizeof path, "%s/nubisprint-XXXXXX", tmpdir != nullptr ? tmpdir : "/tmp");
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  // mkostemp writes the chosen name over the X's in path, so the real name is known only after
  // this call.
  int fd = ::mkostemp(path, O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  return SpoolFile(path, fd);
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  // A moved-from string has unspecified content, so it is cleared; an empty path and a descriptor
  // of -1 make the source's discard() do nothing.
  other.path_.clear();
  other.fd_ = -1;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, or its name would be lost and the file left behind.
    discard();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  discard();
}

void SpoolFile::discard() {
  closeFile();
  if (!path_.empty())
    ::unlink(path_.c_str());
  path_.clear();
}

void SpoolFile::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SpoolFile::Outcome SpoolFile::spoolFrom(int inputFd, const StatusLines& status) {
  char block[kBlockSize];
  Outcome outcome = Outcome::Complete;
  for (;;) {
    if (!waitForInput(inputFd)) {
      outcome = Outcome::Cancelled;
      break;
    }
    ssize_t got = ::read(inputFd, block, sizeof block);
    // Neither error means bad input; the loop goes back to wait, where a cancel is noticed.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got < 0) {
      status.line("ERROR: An unexpected error occurred while reading the print data (" +
                  errorText(errno) + ")");
      outcome = Outcome::Failed;
      break;
    }
    if (got == 0)
      break;
    if (int failure = writeAll(fd_, block, static_cast<size_t>(got)); failure != 0) {
      status.line("ERROR: An unexpected error occurred while spooling the print data (" +
                  errorText(failure) + ")");
      outcome = Outcome::Failed;
      break;
    }
  }
  // Closed on all three outcomes. The name stays, so a partial file is still removed by the
  // destructor.
  closeFile();
  return outcome;
}

}  // namespace nbp
