#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A file's bytes mapped read-only for as long as the object lives.
class MappedFile {
 public:
  // None, with `error` set, when the file cannot be opened or mapped.
  static std::optional<MappedFile> open(const std::string& path, std::string& error);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Writes `bytes` to `path`, replacing its contents; false with `error` set on any failure.
bool WriteWholeFile(const std::string& path, std::string_view bytes, std::string& error);
