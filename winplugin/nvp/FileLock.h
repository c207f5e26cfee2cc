// An exclusive cross-process file lock, so that one process at a time works on a job's files.
#pragma once

#include <cstdint>
#include <optional>

#include "wkit/Path.h"

// An exclusive lock on a file that other processes see, held while the object lives. Each platform
// has its own file beside this one (FileLock_posix.cpp, FileLock_win.cpp); FileLock.cpp has the
// rest.
class FileLock {
 public:
  enum class Mode { Wait, Try };

  // The file is created (mode 0600) when missing. Empty when it cannot be opened, or, with Try,
  // when another holder has it.
  static std::optional<FileLock> acquire(const WKit::Path& file, Mode mode);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = kNone;
};
