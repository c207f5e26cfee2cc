// The toolkit's input mapped into memory and its output written with as little copying as possible.
#include "ToolkitFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path, std::string& error) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    return std::nullopt;
  }
  void* data = nullptr;
  if (info.st_size > 0) {
    data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ,
                  MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
    if (data == MAP_FAILED) {
      error = path + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  const int fd = file.fd;
  file.fd = -1;
  return MappedFile(fd, data, static_cast<std::size_t>(info.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  other.fd_ = -1;
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kDirectWrite = 64 * 1024;
constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX on Linux

}  // namespace

ToolkitOutput::ToolkitOutput(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
  }
  text_.reserve(kBufferSize);
  pieces_.reserve(kMaxPieces);
}

ToolkitOutput::~ToolkitOutput() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool ToolkitOutput::fromSource(std::string_view bytes) const {
  if (source_ == nullptr) {
    return false;
  }
  const std::string_view all = source_->bytes();
  return bytes.data() >= all.data() && bytes.data() + bytes.size() <= all.data() + all.size();
}

void ToolkitOutput::append(std::string_view bytes) {
  if (fd_ < 0 || !error_.empty() || bytes.empty()) {
    return;
  }
  if (fromSource(bytes)) {
    if (bytes.size() >= kDirectWrite) {
      flush();
      if (!copyFromSource(bytes)) {
        write(bytes);
      }
      return;
    }
    gather(bytes.data(), bytes.size());
  } else {
    if (text_.size() + bytes.size() > text_.capacity()) {
      flush();
    }
    if (bytes.size() > text_.capacity()) {
      write(bytes);
      return;
    }
    const std::size_t at = text_.size();
    text_.append(bytes);  // within the capacity: the pieces already gathered stay valid
    gather(text_.data() + at, bytes.size());
  }
  if (pieces_.size() >= kMaxPieces || gathered_ >= kBufferSize) {
    flush();
  }
}

void ToolkitOutput::gather(const char* data, std::size_t size) {
  gathered_ += size;
  if (!pieces_.empty()) {
    iovec& last = pieces_.back();
    if (static_cast<const char*>(last.iov_base) + last.iov_len == data) {
      last.iov_len += size;
      return;
    }
  }
  pieces_.push_back(iovec{const_cast<char*>(data), size});
}

// The kernel copies file to file without the bytes passing through this process; false (nothing
// written) where it cannot, and then the caller writes them.
bool ToolkitOutput::copyFromSource(std::string_view bytes) {
  if (!fromSource(bytes) || fd_ < 0 || !error_.empty()) {
    return false;
  }
  loff_t offset = bytes.data() - source_->bytes().data();
  std::size_t left = bytes.size();
  bool first = true;
  while (left > 0) {
    const ssize_t copied = ::copy_file_range(source_->fd(), &offset, fd_, nullptr, left, 0);
    if (copied <= 0) {
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      if (first) {
        return false;
      }
      write(bytes.substr(bytes.size() - left));
      return true;
    }
    first = false;
    left -= static_cast<std::size_t>(copied);
  }
  return true;
}

void ToolkitOutput::flush() {
  std::size_t next = 0;
  while (next < pieces_.size() && fd_ >= 0 && error_.empty()) {
    const ssize_t written = ::writev(fd_, &pieces_[next], static_cast<int>(pieces_.size() - next));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      error_ = path_ + ": " + std::strerror(written < 0 ? errno : EIO);
      break;
    }
    // A short write leaves the rest of the pieces, the first of them cut.
    auto left = static_cast<std::size_t>(written);
    while (next < pieces_.size() && left >= pieces_[next].iov_len) {
      left -= pieces_[next].iov_len;
      ++next;
    }
    if (left > 0) {
      pieces_[next].iov_base = static_cast<char*>(pieces_[next].iov_base) + left;
      pieces_[next].iov_len -= left;
    }
  }
  pieces_.clear();
  text_.clear();
  gathered_ = 0;
}

void ToolkitOutput::write(std::string_view bytes) {
  if (fd_ < 0 || !error_.empty()) {
    return;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      error_ = path_ + ": " + std::strerror(written < 0 ? errno : EIO);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool ToolkitOutput::finish(std::string& error) {
  flush();
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && error_.empty()) {
      error_ = path_ + ": " + std::strerror(errno);
    }
  }
  error = error_;
  return error_.empty();
}
