// flock(2) on a file of its own: released by the system when the holder dies.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "FileLock.h"

std::optional<FileLock> FileLock::acquire(const WKit::Path& file, Mode mode) {
  int fd = ::open(file.native().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::nullopt;
  const int operation = LOCK_EX | (mode == Mode::Try ? LOCK_NB : 0);
  int rc;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FileLock(fd);
}

void FileLock::release() {
  if (handle_ != kNone)
    ::close(static_cast<int>(handle_));
  handle_ = kNone;
}
