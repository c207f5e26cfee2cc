#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wkit/Path.h"
#include "wkit/RefCount.h"

namespace WKit {

// A growable byte buffer.
class BackingStore : public RefCount {
 public:
  // The number of bytes taken: length, or 0 when the store cannot grow.
  std::size_t write(const void* bytes, std::size_t length);
  std::size_t size() const { return bytes_.size(); }
  // Copies up to length bytes from offset; returns how many.
  std::size_t read(std::size_t offset, void* out, std::size_t length) const;
  const std::uint8_t* data() const { return bytes_.data(); }
  // Replaces the content with the file's; false (and empty) when it cannot be read.
  bool load(const Path& file);
  // Writes the content to the file, replacing it; false on any failure.
  bool save(const Path& file) const;

 private:
  std::vector<std::uint8_t, Allocator<std::uint8_t>> bytes_;
};

// Copies a store into a file that must not exist yet (mode 0600).
class FileWriter {
 public:
  static bool write(const BackingStore& store, const Path& file);
};

}  // namespace WKit
