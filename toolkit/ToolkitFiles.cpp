// The toolkit's input mapped into memory and its output written with as little copying as possible.
#include "ToolkitFiles.h"

#include "FdCloser.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

// Maps a regular file read-only and writes an output made largely of pieces of such a mapping.
// append() holds back a piece that lies inside the source and lengthens it while the next one
// follows directly; anything else pushes the held piece on first, so the output keeps its order.
// From there large pieces go straight to the descriptor and smaller ones gather in buffer_. The
// first failure stays in error_ and stops later writes. finish() must come last: it sends what is
// still held and reports that error, while the destructor only closes.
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
  // mmap refuses a length of zero, so an empty file keeps a null `data`, which the destructor does
  // not unmap.
  if (info.st_size > 0) {
    data =
        ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (data == MAP_FAILED) {
      error = path + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  const int fd = file.fd;
  // The MappedFile takes over the descriptor, which the output later reads and copies from;
  // without this the FdCloser would close it on return.
  file.fd = -1;
  return MappedFile(fd, data, static_cast<std::size_t>(info.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  // The emptied object's destructor must neither unmap nor close what now belongs to this one.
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
constexpr std::size_t kWindowSize = 256 * 1024;

}  // namespace

ToolkitOutput::ToolkitOutput(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
  }
  buffer_.reserve(kBufferSize);
}

ToolkitOutput::~ToolkitOutput() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void ToolkitOutput::append(std::string_view bytes) {
  // Pieces of the input that follow each other there go out as one.
  const std::string_view all = source_ != nullptr ? source_->bytes() : std::string_view();
  if (!bytes.empty() && bytes.data() >= all.data() &&
      bytes.data() + bytes.size() <= all.data() + all.size()) {
    // With offsets 100 to 150 pending, a piece at 150 of 20 bytes makes it 100 to 170. Only a view
    // is held, so the mapping must last until finish().
    if (pending_.data() + pending_.size() == bytes.data()) {
      pending_ = std::string_view(pending_.data(), pending_.size() + bytes.size());
      return;
    }
    appendPending();
    pending_ = bytes;
    return;
  }
  appendPending();
  appendNow(bytes);
}

void ToolkitOutput::appendPending() {
  if (!pending_.empty()) {
    const std::string_view piece = pending_;
    pending_ = {};
    appendNow(piece);
  }
}

void ToolkitOutput::appendNow(std::string_view bytes) {
  if (bytes.size() >= kDirectWrite) {
    // Buffered bytes come earlier in the output, so they must be written before this piece
    // bypasses the buffer.
    flush();
    if (!copyFromSource(bytes)) {
      write(bytes);
    }
    return;
  }
  if (!readFromSource(bytes)) {
    buffer_.append(bytes);
  }
  if (buffer_.size() >= kBufferSize) {
    flush();
  }
}

// The input's bytes from its file, through windows read ahead or behind (the stages mostly go on
// or back in short pieces): the mapping's pages are then never touched, which costs more than the
// read. False (nothing added) where it cannot.
bool ToolkitOutput::readFromSource(std::string_view bytes) {
  if (source_ == nullptr || fd_ < 0 || !error_.empty() || bytes.size() > kWindowSize) {
    return false;
  }
  const std::string_view all = source_->bytes();
  if (bytes.data() < all.data() || bytes.data() + bytes.size() > all.data() + all.size()) {
    return false;
  }
  const auto offset = static_cast<std::size_t>(bytes.data() - all.data());
  const std::size_t end = offset + bytes.size();
  Window* window = nullptr;
  for (Window& w : windows_) {
    if (w.used != 0 && offset >= w.base && end <= w.base + w.length) {
      window = &w;
    }
  }
  if (window == nullptr) {
    // A page label or two may lie between one piece and the next.
    constexpr std::size_t kNear = 4096;
    Window* onwards = nullptr;
    Window* back = nullptr;
    for (Window& w : windows_) {
      // If the last piece ended at 10000, one starting at 10300 counts as going on, being within
      // 4096 bytes.
      if (w.used != 0 && offset >= w.pieceEnd && offset - w.pieceEnd <= kNear) {
        onwards = &w;
      } else if (w.used != 0 && end <= w.pieceBegin && w.pieceBegin - end <= kNear) {
        back = &w;
      }
    }
    const bool first = windows_[0].used == 0 && windows_[1].used == 0;
    // With no neighbour the window used longest ago is refilled; a window never filled has `used`
    // 0 and so goes first.
    window = onwards != nullptr                     ? onwards
             : back != nullptr                      ? back
             : windows_[0].used <= windows_[1].used ? &windows_[0]
                                                    : &windows_[1];
    // Going on reads ahead, going back reads behind; a jump reads the piece alone.
    std::size_t from = offset;
    std::size_t to = end;
    if (onwards != nullptr || first) {
      to = std::min(all.size(), offset + kWindowSize);
    } else if (back != nullptr) {
      // A piece ending at 300000 loads from 37856, so pieces before it are already there; near the
      // file's start the subtraction would wrap, hence 0.
      from = end > kWindowSize ? end - kWindowSize : 0;
    }
    window->bytes.resize(kWindowSize);
    window->base = from;
    window->length = 0;
    while (window->length < to - from) {
      const ssize_t got =
          ::pread(source_->fd(), window->bytes.data() + window->length, to - from - window->length,
                  static_cast<off_t>(from + window->length));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        // The old contents are partly overwritten by now, so the window must not match a later
        // piece.
        window->length = 0;
        window->used = 0;
        return false;
      }
      window->length += static_cast<std::size_t>(got);
    }
  }
  window->pieceBegin = offset;
  window->pieceEnd = end;
  window->used = ++uses_;
  buffer_.append(window->bytes.data() + (offset - window->base), bytes.size());
  return true;
}

// The kernel copies file to file without the bytes passing through this process; false (nothing
// written) where it cannot, and then the caller writes them.
bool ToolkitOutput::copyFromSource(std::string_view bytes) {
  if (source_ == nullptr || fd_ < 0 || !error_.empty()) {
    return false;
  }
  const std::string_view all = source_->bytes();
  if (bytes.data() < all.data() || bytes.data() + bytes.size() > all.data() + all.size()) {
    return false;
  }
  loff_t offset = bytes.data() - all.data();
  std::size_t left = bytes.size();
  bool first = true;
  while (left > 0) {
    // The input offset is passed explicitly, while the null one makes the output's own position
    // advance, so write() can carry on from there.
    const ssize_t copied = ::copy_file_range(source_->fd(), &offset, fd_, nullptr, left, 0);
    if (copied <= 0) {
      if (copied < 0 && errno == EINTR) {
        continue;
      }
      if (first) {
        return false;
      }
      // Part of the piece is already out, and returning false would make the caller write it all
      // again. With 65536 of 100000 bytes copied, the last 34464 are written here.
      write(bytes.substr(bytes.size() - left));
      return true;
    }
    first = false;
    left -= static_cast<std::size_t>(copied);
  }
  return true;
}

void ToolkitOutput::flush() {
  write(buffer_);
  buffer_.clear();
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
      // A write that returns 0 sets no errno, so EIO stands in for it.
      error_ = path_ + ": " + std::strerror(written < 0 ? errno : EIO);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool ToolkitOutput::finish(std::string& error) {
  appendPending();
  flush();
  if (fd_ >= 0) {
    const int fd = fd_;
    // Cleared first so that the destructor does not close the descriptor again; close itself can
    // still report a failed write.
    fd_ = -1;
    if (::close(fd) != 0 && error_.empty()) {
      error_ = path_ + ": " + std::strerror(errno);
    }
  }
  error = error_;
  return error_.empty();
}
