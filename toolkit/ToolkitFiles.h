// The toolkit's files: the input mapped read-only and the output written with few copies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A file's bytes mapped read-only for as long as the object lives. The stages name pieces of the
// job by the mapping, but its pages are read only where a stage looks into them: the reader and the
// output read the file itself, which costs less than touching every page of a large mapping.
class MappedFile {
 public:
  // None, with `error` set, when the file cannot be opened or mapped.
  static std::optional<MappedFile> open(const std::string& path, std::string& error);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
  int fd() const { return fd_; }

 private:
  MappedFile(int fd, void* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The output document. Short pieces gather in a buffer; long ones (a page's content straight from
// the mapped input) go to the file as they are, so the job's bytes are copied once, by the kernel.
class ToolkitOutput {
 public:
  // Creates or empties the file; check `failed` before use.
  explicit ToolkitOutput(const std::string& path);
  // Writes nowhere (for checks that need only the stages' work).
  ToolkitOutput() = default;
  // Long pieces of `input`'s bytes are then copied from its file inside the kernel.
  void setSource(const MappedFile& input) { source_ = &input; }
  ToolkitOutput(const ToolkitOutput&) = delete;
  ToolkitOutput& operator=(const ToolkitOutput&) = delete;
  ~ToolkitOutput();

  void append(std::string_view bytes);
  ToolkitOutput& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }
  // Writes what is left and closes the file; false with `error` set when any write failed.
  bool finish(std::string& error);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void appendPending();
  void appendNow(std::string_view bytes);
  void write(std::string_view bytes);
  bool copyFromSource(std::string_view bytes);
  bool readFromSource(std::string_view bytes);
  void flush();

  const MappedFile* source_ = nullptr;
  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  std::string_view pending_;  // input bytes not yet appended
  // Two windows on the input's bytes, each read ahead or behind the last piece taken from it: a
  // booklet takes its pages from the document's front going on and from its back going back.
  struct Window {
    std::string bytes;  // the input's bytes from base on
    std::size_t base = 0;
    std::size_t length = 0;
    std::size_t pieceBegin = 0;  // the last piece taken from it
    std::size_t pieceEnd = 0;
    unsigned long used = 0;  // when it was last used; 0: never
  };
  Window windows_[2];
  unsigned long uses_ = 0;
  std::string error_;
};
