// What the filter's printer stream holds, written out for the tests that read it: the job-control
// escape that opens and closes it, and the trailer that ends every job.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// The universal exit language escape.
inline const std::string kUniversalExit = "\x1b%-12345X";

// The job-end trailer of a job printed on pageSize.
inline std::string printerStreamTrailer(const std::string& pageSize = "A4") {
  return kUniversalExit + "@PJL COMMENT DSSC PRINT JOBENDINFO PAGES=1\r\n" +
         "@PJL COMMENT DSSC PRINT JOBENDINFO PAGESIZE=" + pageSize + "\r\n" + "@PJL EOJ\n";
}

// How often needle stands in haystack (overlapping ones too).
inline std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace test_support
