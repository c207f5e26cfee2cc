// LockFileEx on a file of its own: released by the system when the holder dies.
#include <windows.h>

#include "FileLock.h"

std::optional<FileLock> FileLock::acquire(const WKit::Path& file, Mode mode) {
  // Claim files have '.' names: hidden, as on Linux.
  HANDLE h =
      ::CreateFileW(file.systemName().c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    file.hiddenByName() ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::nullopt;
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (mode == Mode::Try ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (!::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

void FileLock::release() {
  // Closing the handle ends its locks.
  if (handle_ != kNone)
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}
