// An unnamed temporary file that the system frees when the last handle goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace WKit {

// An unnamed temporary file in the system's temporary folder ($TMPDIR, else /tmp): no name to
// find or leave behind, and the system frees it when the last handle goes, also when the process
// dies. Each platform has its own file beside this one (TempFile_posix.cpp, TempFile_win.cpp);
// TempFile.cpp has the rest.
class TempFile {
 public:
  static std::optional<TempFile> create();

  TempFile(TempFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // All of the bytes at offset, or false.
  bool writeAt(std::uint64_t offset, const void* bytes, std::size_t length);
  // Up to length bytes from offset; how many.
  std::size_t readAt(std::uint64_t offset, void* out, std::size_t length) const;
  // The first length bytes appended to the open file descriptor (a platform handle); false on any
  // failure.
  bool copyTo(std::intptr_t handle, std::uint64_t length) const;
  // Gives the file a name, which must not exist yet; false where that cannot be done without a
  // copy (another file system, a system without unnamed files) and on Windows. Named, the file
  // stays when the handle goes.
  bool linkAs(const std::filesystem::path& name);

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit TempFile(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_ = kNone;
};

}  // namespace WKit
