// The framework's byte store: blocks that never move, and the spill to a temporary file.
#include "wkit/BackingStore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace WKit {

namespace {

// Blocks double with the content from the smallest to the largest size: a small store stays
// small, a large one wastes less than one largest block.
constexpr std::size_t kSmallestBlock = 4 * 1024;
constexpr std::size_t kLargestBlock = 4 * 1024 * 1024;
// Blocks this large start on a huge-page boundary and may be backed by huge pages: filling and
// saving a large job then costs a few page faults and TLB misses instead of one per 4 KiB.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// Small writes to the spill file are gathered up to this size: a system call per small write costs
// more than copying it once more. Larger pieces make no faster file: on a virtual machine whose
// freed memory goes back to the host, a 1 MiB write into the file system's cache takes twice as
// long as 16 of 64 KiB.
constexpr std::size_t kSpillBuffer = 64 * 1024;

}  // namespace

BackingStore::~BackingStore() {
  clear();
}

BackingStore::Block BackingStore::newBlock(std::size_t capacity) {
  if (capacity < kHugePage) {
    void* p = WKit::allocate(capacity);
    return {p, capacity, static_cast<std::uint8_t*>(p), capacity, 0};
  }
  if (capacity > std::numeric_limits<std::size_t>::max() - 2 * kHugePage)
    throw std::bad_alloc();
  capacity = (capacity + kHugePage - 1) & ~(kHugePage - 1);
  std::size_t allocated = capacity + kHugePage;
  void* p = WKit::allocate(allocated);
  auto start = reinterpret_cast<std::uintptr_t>(p);
  auto* bytes = reinterpret_cast<std::uint8_t*>((start + kHugePage - 1) & ~(kHugePage - 1));
  adviseHugePages(bytes, capacity);
  return {p, allocated, bytes, capacity, 0};
}

void BackingStore::freeBlock(const Block& block) noexcept {
  WKit::deallocate(block.allocation, block.allocated);
}

void BackingStore::clear() {
  for (const Block& b : blocks_)
    freeBlock(b);
  blocks_.clear();
  if (pending_.allocation)
    freeBlock(pending_);
  pending_ = {};
  size_ = 0;
  spill_.reset();
  spillRefused_ = false;
  broken_ = false;
}

std::size_t BackingStore::write(const void* bytes, std::size_t length) {
  if (broken_ || length == 0 || length > std::numeric_limits<std::size_t>::max() - size_)
    return 0;
  if (!spill_ && !spillRefused_ && size_ + length > spillAfter_ && !startSpill())
    return 0;
  if (!spill_)
    return writeToMemory(bytes, length);
  return writeToSpill(bytes, length);
}

std::size_t BackingStore::writeToSpill(const void* bytes, std::size_t length) {
  if (pending_.used > 0 && length > pending_.capacity - pending_.used && !flushPending())
    return 0;
  if (length >= pending_.capacity) {
    // Nothing to gather: straight to the file.
    if (!spill_->writeAt(size_, bytes, length)) {
      broken_ = true;
      return 0;
    }
    size_ += length;
    return length;
  }
  std::memcpy(pending_.bytes + pending_.used, bytes, length);
  pending_.used += length;
  size_ += length;
  return length;
}

bool BackingStore::flushPending() {
  if (broken_)
    return false;
  if (pending_.used == 0)
    return true;
  if (!spill_->writeAt(size_ - pending_.used, pending_.bytes, pending_.used)) {
    broken_ = true;
    return false;
  }
  pending_.used = 0;
  return true;
}

// Once spilled, the whole content lives in the file, so that saving can hand the file over
// instead of copying it.
bool BackingStore::startSpill() {
  std::optional<TempFile> file = TempFile::create();
  if (!file) {
    spillRefused_ = true;
    return true;
  }
  Block pending{};
  try {
    pending = newBlock(kSpillBuffer);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::uint64_t offset = 0;
  for (const Block& b : blocks_) {
    // A failure leaves the store as it was, in memory.
    if (!file->writeAt(offset, b.bytes, b.used)) {
      freeBlock(pending);
      return false;
    }
    offset += b.used;
  }
  for (const Block& b : blocks_)
    freeBlock(b);
  blocks_.clear();
  spill_ = std::move(file);
  pending_ = pending;
  return true;
}

std::size_t BackingStore::writeToMemory(const void* bytes, std::size_t length) {
  // All the room is made before a byte is copied, so a store that cannot grow is left unchanged.
  const std::size_t kept = blocks_.size();
  auto dropNewBlocks = [&] {
    for (std::size_t i = kept; i < blocks_.size(); ++i)
      freeBlock(blocks_[i]);
    blocks_.resize(kept);
  };
  std::size_t room = kept == 0 ? 0 : blocks_.back().capacity - blocks_.back().used;
  try {
    while (room < length) {
      // A write larger than the next block gets one block of its own.
      std::size_t capacity =
          std::max(std::clamp(size_ + room, kSmallestBlock, kLargestBlock), length - room);
      Block block = newBlock(capacity);
      try {
        blocks_.push_back(block);
      } catch (...) {
        freeBlock(block);
        throw;
      }
      room += block.capacity;
    }
  } catch (const std::bad_alloc&) {
    dropNewBlocks();
    return 0;
  } catch (const std::length_error&) {
    dropNewBlocks();
    return 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t left = length;
  std::size_t i = kept > 0 && blocks_[kept - 1].used < blocks_[kept - 1].capacity ? kept - 1 : kept;
  for (; left > 0; ++i) {
    Block& b = blocks_[i];
    std::size_t n = std::min(left, b.capacity - b.used);
    std::memcpy(b.bytes + b.used, p, n);
    b.used += n;
    p += n;
    left -= n;
  }
  size_ += length;
  return length;
}

std::size_t BackingStore::read(std::size_t offset, void* out, std::size_t length) const {
  if (offset >= size_)
    return 0;
  length = std::min(length, size_ - offset);
  auto* o = static_cast<std::uint8_t*>(out);
  if (spill_) {
    const std::size_t inFile = size_ - pending_.used;
    std::size_t copied = 0;
    if (offset < inFile) {
      copied = spill_->readAt(offset, o, std::min(length, inFile - offset));
      if (copied < std::min(length, inFile - offset))
        return copied;
    }
    if (copied < length) {
      const std::size_t from = offset + copied - inFile;
      std::memcpy(o + copied, pending_.bytes + from, length - copied);
      copied = length;
    }
    return copied;
  }
  std::size_t copied = 0;
  for (const Block& b : blocks_) {
    if (copied == length)
      break;
    if (offset >= b.used) {
      offset -= b.used;
      continue;
    }
    std::size_t n = std::min(length - copied, b.used - offset);
    std::memcpy(o + copied, b.bytes + offset, n);
    copied += n;
    offset = 0;
  }
  return copied;
}

std::string BackingStore::contents() const {
  std::string text(size_, '\0');
  read(0, text.data(), text.size());
  return text;
}

bool BackingStore::save(const Path& file) const {
  return saveWith(file, false);
}

bool BackingStore::moveTo(const Path& file) {
  if (spill_ && !flushPending())
    return false;
  if (spill_ && spill_->linkAs(file.native())) {
    clear();
    return true;
  }
  if (!saveWith(file, false))
    return false;
  clear();
  return true;
}

bool FileWriter::write(const BackingStore& store, const Path& file) {
  return store.saveWith(file, true);
}

}  // namespace WKit
