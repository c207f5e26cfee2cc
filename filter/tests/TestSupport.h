// Shared helpers of the filter tests: files in a temporary folder, streams that misbehave on
// purpose.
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

// Writes contents to the file name in dir; gives its path.
std::string writeIn(const test_support::TempDir& dir, const std::string& name,
                    std::string_view contents);
// The names of what dir holds.
std::vector<std::string> entriesOf(const test_support::TempDir& dir);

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

// Table rows print as their names in failure messages (a test names it with a using-declaration
// where its rows are declared, so that the test framework finds it).
template <class Row>
requires requires(const Row& row) {
  row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

}  // namespace testsupport

void PrintTo(const CVOptionValue& value, std::ostream* os);
