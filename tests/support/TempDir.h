// A test's own temporary folder, removed with its contents, and helpers to read and write files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it when the object
// goes. A test cannot run without its folder: when none can be made, the process names the cause on
// standard error and aborts, rather than let the test write relative to its working directory.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "nubis-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace test_support
