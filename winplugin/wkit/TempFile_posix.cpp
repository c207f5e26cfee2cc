// O_TMPFILE where the file system has it, else a mkstemp name removed at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "wkit/TempFile.h"

namespace WKit {

namespace {

// Keeps temporary data in a file without a name, owned by one descriptor that moves between
// TempFile objects and is closed by the last owner. Reads and writes pass explicit offsets and so
// do not depend on a file position. The contents can then be kept in two ways: linkAs gives the
// file itself a name, and copyTo sends its bytes to another open file.
std::string folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

}  // namespace

std::optional<TempFile> TempFile::create() {
  const std::string dir = folder();
  // The kernel creates a file with no directory entry in this folder, readable and writable by the
  // owner alone.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = dir + "/wkit-store-XXXXXX";
    // Replaces the X characters in name in place, so the unlink below removes the name really
    // chosen.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      return std::nullopt;
    ::unlink(name.c_str());
  }
  return TempFile(fd);
}

void TempFile::close() {
  if (handle_ != kNone)
    ::close(static_cast<int>(handle_));
  // Makes a second close harmless, as after a move.
  handle_ = kNone;
}

bool TempFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::pwrite(static_cast<int>(handle_), p, length, static_cast<off_t>(offset));
    // A signal arrived before any byte was written; the same piece is tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    // pwrite may take fewer bytes than asked, so the rest goes out in the next round.
    p += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t TempFile::readAt(std::uint64_t offset, void* out, std::size_t length) const {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(static_cast<int>(handle_), p + done, length - done,
                        static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    // End of file and errors both end the loop; the caller sees a count below length.
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool TempFile::linkAs(const std::filesystem::path& name) {
  const int fd = static_cast<int>(handle_);
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
    return true;
  // Other errors are final, such as EEXIST for a name already taken or EXDEV for another file
  // system.
  if (errno != ENOENT && errno != EPERM)
    return false;
  // Without the right to link by descriptor, through the process's own descriptor folder. A file
  // from mkostemp has no link left to give and stays unnamed.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool TempFile::copyTo(std::intptr_t handle, std::uint64_t length) const {
  loff_t from = 0;
  const int out = static_cast<int>(handle);
  while (length > 0) {
    // The kernel advances from itself; the null offset makes it write at, and advance, the
    // target's own position.
    ssize_t n = ::copy_file_range(static_cast<int>(handle_), &from, out, nullptr, length, 0);
    if (n < 0 && errno == EINTR)
      continue;
    // from and length already count what was copied, so the loop below carries on from there.
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
      break;  // copied by hand below
    // Zero means the source ended before length bytes were copied.
    if (n <= 0)
      return false;
    length -= static_cast<std::uint64_t>(n);
  }
  char buffer[1 << 16];
  while (length > 0) {
    std::size_t want = length < sizeof buffer ? static_cast<std::size_t>(length) : sizeof buffer;
    std::size_t got = readAt(static_cast<std::uint64_t>(from), buffer, want);
    if (got == 0)
      return false;
    for (std::size_t written = 0; written < got;) {
      ssize_t n = ::write(out, buffer + written, got - written);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      written += static_cast<std::size_t>(n);
    }
    from += static_cast<loff_t>(got);
    length -= got;
  }
  return true;
}

}  // namespace WKit
