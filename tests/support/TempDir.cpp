// The tests' temporary folders and their small file-reading and file-writing helpers.
#include "TempDir.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace test_support {

TempDir::TempDir(std::string_view stem) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  // The path is kept in a mutable string because mkdtemp overwrites the six X characters in place
  // with the name it picked.
  std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
  // The lookup error is tested first: after a failed lookup the base is an empty path, and mkdtemp
  // would create the folder relative to the working directory.
  if (error || ::mkdtemp(pattern.data()) == nullptr) {
    const std::string cause = error ? error.message() : std::strerror(errno);
    std::fprintf(stderr, "no temporary folder for the test in %s: %s\n", base.c_str(),
                 cause.c_str());
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing, since an
  // exception leaving a destructor would end the process.
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace test_support
