#include "wkit/BackingStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace WKit {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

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

bool writeFile(const BackingStore& store, const Path& file, int flags) {
  int raw = ::open(file.native().c_str(), flags | O_WRONLY | O_CLOEXEC, 0600);
  if (raw < 0)
    return false;
  Fd fd{raw};
  if (!writeAll(fd.fd, store.data(), store.size()))
    return false;
  fd.fd = -1;
  return ::close(raw) == 0;
}

}  // namespace

std::size_t BackingStore::write(const void* bytes, std::size_t length) {
  if (length == 0)
    return 0;
  try {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), p, p + length);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;
  }
  return length;
}

std::size_t BackingStore::read(std::size_t offset, void* out, std::size_t length) const {
  if (offset >= bytes_.size())
    return 0;
  std::size_t n = std::min(length, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, n);
  return n;
}

bool BackingStore::load(const Path& file) {
  bytes_.clear();
  int raw = ::open(file.native().c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0)
    return false;
  Fd fd{raw};
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t r = ::read(fd.fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      bytes_.clear();
      return false;
    }
    if (r == 0)
      return true;
    bytes_.insert(bytes_.end(), buffer, buffer + r);
  }
}

bool BackingStore::save(const Path& file) const {
  return writeFile(*this, file, O_CREAT | O_TRUNC);
}

bool FileWriter::write(const BackingStore& store, const Path& file) {
  return writeFile(store, file, O_CREAT | O_EXCL);
}

}  // namespace WKit
