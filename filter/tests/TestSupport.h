// Shared helpers of the filter tests: scoped environment variables and a temporary folder.
#pragma once

#include "CVOptionValue.h"
#include "ScopedEnv.h"
#include "TempDir.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using ScopedEnv = test_support::ScopedEnv;

// The shared temporary folder with a text path and the two helpers these tests use.
class TempDir {
 public:
  const std::string& path() const { return _path; }
  std::string write(const std::string& name, std::string_view contents) const;
  std::vector<std::string> entries() const;

 private:
  test_support::TempDir _dir{"psfilter-test"};
  std::string _path = _dir.path().string();
};

// A read stream over the bytes, handing out at most `chunk` bytes per read of the stream's buffer,
// and reporting a read error once `failAfter` bytes have been given (when set).
std::FILE* openChunkedReader(std::string bytes, std::size_t chunk,
                             std::optional<std::size_t> failAfter = {});

// An unbuffered write stream that records the size of every write it receives.
std::FILE* openRecordingWriter(std::vector<std::size_t>& writes, std::string& bytes);

// Everything a stream holds, read from its start.
std::string contentsOf(std::FILE* file);
// What is left to read.
std::string restOf(std::FILE* file);

using test_support::readFile;

}  // namespace testsupport

void PrintTo(const CVOptionValue& value, std::ostream* os);
