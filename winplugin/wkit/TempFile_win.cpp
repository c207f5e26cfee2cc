// A file in the user's temporary folder opened for deletion on close: the system removes it when
// the last handle goes, also when the process dies.
#include <windows.h>

#include <string>

#include "wkit/TempFile.h"

namespace WKit {

namespace {

// Keeps temporary data in a file opened for deletion on close, whose handle is stored as an
// integer and moves between TempFile objects. Reads and writes name their position through an
// OVERLAPPED record and go in pieces, because the Windows calls count bytes in 32 bits. Since such
// a file cannot be given a lasting name, copyTo is the way to keep its contents.
HANDLE asHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Splits the offset into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

constexpr DWORD kChunk = 1 << 20;

}  // namespace

std::optional<TempFile> TempFile::create() {
  wchar_t folder[MAX_PATH + 1];
  DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  // A length above MAX_PATH is the size the call would have needed, with no path written.
  if (length == 0 || length > MAX_PATH)
    return std::nullopt;
  wchar_t name[MAX_PATH];
  // Given 0 as the number, the call picks a free name and creates an empty file under it.
  if (::GetTempFileNameW(folder, L"wks", 0, name) == 0)
    return std::nullopt;
  // CREATE_ALWAYS because that empty file already exists; share mode 0 keeps others from opening
  // it meanwhile.
  HANDLE h = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  // The empty file has no delete-on-close handle yet, so it must be removed by name.
  if (h == INVALID_HANDLE_VALUE) {
    ::DeleteFileW(name);
    return std::nullopt;
  }
  return TempFile(reinterpret_cast<std::intptr_t>(h));
}

void TempFile::close() {
  if (handle_ != kNone)
    ::CloseHandle(asHandle(handle_));
  handle_ = kNone;
}

bool TempFile::writeAt(std::uint64_t offset, const void* bytes, std::size_t length) {
  const auto* p = static_cast<const char*>(bytes);
  while (length > 0) {
    const DWORD want = length < kChunk ? static_cast<DWORD>(length) : kChunk;
    // The handle is synchronous, so this only sets the position and the call still waits for the
    // transfer.
    OVERLAPPED o = at(offset);
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle_), p, want, &written, &o) || written == 0)
      return false;
    p += written;
    offset += written;
    length -= written;
  }
  return true;
}

std::size_t TempFile::readAt(std::uint64_t offset, void* out, std::size_t length) const {
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t left = length - done;
    const DWORD want = left < kChunk ? static_cast<DWORD>(left) : kChunk;
    OVERLAPPED o = at(offset + done);
    DWORD got = 0;
    // Reading at the end of the file fails or gives 0 bytes; either way the count so far is
    // returned.
    if (!::ReadFile(asHandle(handle_), p + done, want, &got, &o) || got == 0)
      break;
    done += got;
  }
  return done;
}

bool TempFile::copyTo(std::intptr_t handle, std::uint64_t length) const {
  // On the heap, as 1 MiB would fill a default thread stack.
  std::string buffer(kChunk, '\0');
  std::uint64_t from = 0;
  while (length > 0) {
    const std::size_t want = length < kChunk ? static_cast<std::size_t>(length) : kChunk;
    const std::size_t got = readAt(from, buffer.data(), want);
    // The file holds fewer than length bytes, or reading failed.
    if (got == 0)
      return false;
    for (std::size_t written = 0; written < got;) {
      DWORD n = 0;
      // Without an OVERLAPPED record the bytes go to the target's current position, which moves on
      // with each write.
      if (!::WriteFile(asHandle(handle), buffer.data() + written, static_cast<DWORD>(got - written),
                       &n, nullptr) ||
          n == 0)
        return false;
      written += n;
    }
    from += got;
    length -= got;
  }
  return true;
}

bool TempFile::linkAs(const std::filesystem::path&) {
  return false;  // a file opened for deletion on close cannot be kept: it is copied instead
}

}  // namespace WKit
