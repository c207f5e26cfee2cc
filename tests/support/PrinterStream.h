// What the filter's printer stream holds, written out for the tests that read it: the job-control
// escape that opens and closes it, and the trailer that ends every job.
#pragma once

#include <string>

namespace test_support {

// The universal exit language escape.
inline const std::string kUniversalExit = "\x1b%-12345X";

// The job-end trailer of a job printed on pageSize.
inline std::string printerStreamTrailer(const std::string& pageSize = "A4") {
  return kUniversalExit + "@PJL COMMENT DSSC PRINT JOBENDINFO PAGES=1\r\n" +
         "@PJL COMMENT DSSC PRINT JOBENDINFO PAGESIZE=" + pageSize + "\r\n" + "@PJL EOJ\n";
}

}  // namespace test_support
