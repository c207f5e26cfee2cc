// The framework's growable byte store for a job, spilling to a temporary file when large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wkit/Path.h"
#include "wkit/RefCount.h"
#include "wkit/TempFile.h"

namespace WKit {

// A growable byte buffer. The first bytes live in a list of blocks that are never moved: growing
// copies nothing. Past spillAfter bytes the whole content moves to an unnamed temporary file, so a
// large job does not sit in memory; where no such file can be made, the store stays in memory.
// A spilled store gathers small writes before they reach the file. When the file refuses bytes, the
// store takes no more and cannot be saved: bytes it had already taken may be lost.
class BackingStore : public RefCount {
 public:
  static constexpr std::size_t kDefaultSpillAfter = 32u << 20;

  BackingStore() = default;
  explicit BackingStore(std::size_t spillAfter) : spillAfter_(spillAfter) {}
  ~BackingStore() override;
  BackingStore(const BackingStore&) = delete;
  BackingStore& operator=(const BackingStore&) = delete;

  // The number of bytes taken: length, or 0 when the store cannot grow.
  std::size_t write(const void* bytes, std::size_t length);
  std::size_t size() const { return size_; }
  // Copies up to length bytes from offset; returns how many.
  std::size_t read(std::size_t offset, void* out, std::size_t length) const;
  // All of the content.
  std::string contents() const;
  // Replaces the content with the file's; false (and empty) when it cannot be read.
  bool load(const Path& file);
  // Writes the content to the file, replacing it; false on any failure.
  bool save(const Path& file) const;
  // Like save, then empties the store. A spilled store's temporary file itself becomes the file
  // where the system allows it (a new name on the same file system), so nothing is copied.
  bool moveTo(const Path& file);

 private:
  friend class FileWriter;
  struct Block {
    void* allocation;  // what the framework heap handed out
    std::size_t allocated;
    std::uint8_t* bytes;  // inside the allocation
    std::size_t capacity;
    std::size_t used;
  };
  static Block newBlock(std::size_t capacity);
  static void freeBlock(const Block& block) noexcept;
  void clear();
  // Replaces the file, or with exclusive makes a new one (mode 0600 on Linux).
  bool saveWith(const Path& file, bool exclusive) const;
  static void adviseHugePages(void* bytes, std::size_t length) noexcept;

  std::size_t writeToMemory(const void* bytes, std::size_t length);
  // Moves the content into a new temporary file; false when it could not be written there.
  bool startSpill();
  std::size_t writeToSpill(const void* bytes, std::size_t length);
  // Writes the gathered bytes to the spill file; false (and the store broken) when it refuses them.
  bool flushPending();

  std::vector<Block, Allocator<Block>> blocks_;
  std::size_t size_ = 0;
  std::size_t spillAfter_ = kDefaultSpillAfter;
  std::optional<TempFile> spill_;  // once made, it holds every byte but pending_, blocks_ none
  Block pending_{};                // spilled bytes not yet in the file: the last pending_.used
  bool spillRefused_ = false;      // no temporary file could be made: stay in memory
  bool broken_ = false;            // the spill file refused bytes the store had taken
};

// Copies a store into a file that must not exist yet (mode 0600).
class FileWriter {
 public:
  static bool write(const BackingStore& store, const Path& file);
};

}  // namespace WKit
