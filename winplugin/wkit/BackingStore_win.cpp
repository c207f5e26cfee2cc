// The byte store's files on Windows: saving, loading and the spill file.
#include "wkit/BackingStore.h"

#include <windows.h>

#include <algorithm>

namespace WKit {

namespace {

// Reads and writes the store's content through Windows file handles, which this class closes.
// load() empties the store and refills it through write(); saveWith() puts out the memory blocks
// or, once spilled, the temporary file and then the gathered bytes.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  // Forgets the handle before closing it, so a second call, such as the destructor's, does nothing
  // and returns true.
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || ::CloseHandle(h);
  }

 private:
  HANDLE h_;
};

bool writeAll(HANDLE file, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // WriteFile takes a 32-bit count, so larger content goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls if each is written whole.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD written = 0;
    // A call that succeeds but writes nothing counts as a failure; otherwise the loop might not
    // end.
    if (!::WriteFile(file, p, chunk, &written, nullptr) || written == 0)
      return false;
    p += written;
    n -= written;
  }
  return true;
}

}  // namespace

void BackingStore::adviseHugePages(void*, std::size_t) noexcept {}

bool BackingStore::load(const Path& file) {
  clear();
  // Others may write or remove the file meanwhile, as a queue folder's files are.
  Handle h(::CreateFileW(file.systemName().c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid())
    return false;
  std::uint8_t buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) {
      clear();
      return false;
    }
    if (got == 0)
      return true;
    if (write(buffer, got) == 0) {
      clear();
      return false;
    }
  }
}

bool BackingStore::saveWith(const Path& file, bool exclusive) const {
  if (broken_)
    return false;
  // A '.' name is hidden, as on Linux; CREATE_ALWAYS also refuses to replace a hidden file
  // without the attribute.
  Handle h(
      ::CreateFileW(file.systemName().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, exclusive ? CREATE_NEW : CREATE_ALWAYS,
                    file.hiddenByName() ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid())
    return false;
  for (const Block& b : blocks_)
    if (!writeAll(h.get(), b.bytes, b.used))
      return false;
  if (spill_ && (!spill_->copyTo(reinterpret_cast<std::intptr_t>(h.get()), size_ - pending_.used) ||
                 !writeAll(h.get(), pending_.bytes, pending_.used)))
    return false;
  return h.close();
}

}  // namespace WKit
