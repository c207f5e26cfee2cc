// The byte store's files on Linux: saving, loading, the spill file and huge-page advice.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "wkit/BackingStore.h"

namespace WKit {

namespace {

// Reads and writes the store's content through plain file descriptors. load() feeds a file through
// write(), so a large one spills as usual; saveWith() puts out the memory blocks or, once spilled,
// the temporary file followed by the gathered bytes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

// A write may take fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is repeated.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

void BackingStore::adviseHugePages(void* bytes, std::size_t length) noexcept {
  ::madvise(bytes, length, MADV_HUGEPAGE);  // a hint: without it the block works the same
}

bool BackingStore::load(const Path& file) {
  clear();
  int raw = ::open(file.native().c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return false;
  Fd fd{raw};
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t r = ::read(fd.fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR)
      continue;
    // End of file has to be told apart first, because write() returns 0 for an empty piece as well
    // as for a refusal.
    if (r == 0)
      return true;
    if (r < 0 || write(buffer, static_cast<std::size_t>(r)) == 0) {
      clear();
      return false;
    }
  }
}

bool BackingStore::saveWith(const Path& file, bool exclusive) const {
  if (broken_)
    return false;
  const int flags = O_CREAT | (exclusive ? O_EXCL : O_TRUNC);
  int raw = ::open(file.native().c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  if (raw < 0)
    return false;
  Fd fd{raw};
  for (const Block& b : blocks_)
    if (!writeAll(fd.fd, b.bytes, b.used))
      return false;
  if (spill_ && (!spill_->copyTo(fd.fd, size_ - pending_.used) ||
                 !writeAll(fd.fd, pending_.bytes, pending_.used)))
    return false;
  // Disarms the guard so that the descriptor is closed once, here, where a failing close can still
  // be reported.
  fd.fd = -1;
  return ::close(raw) == 0;
}

}  // namespace WKit
