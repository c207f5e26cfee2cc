// Runs a helper program for psfilter and gives its exit status and standard error.
#pragma once

#include <string>
#include <vector>

struct CVProcessResult {
  // The exit status; 128 plus the signal number for a child ended by a signal; 127 when the
  // program could not be started at all.
  int exitStatus = 127;
  // Everything the child wrote to its standard error, or the reason it could not be started.
  std::string standardError;
};

// Runs the executable directly (no shell) with the filter's environment and working directory,
// standard input and output on the null device, and its standard error collected while it runs.
// Blocks until the child has ended.
CVProcessResult CVRunProcess(const std::string& executable,
                             const std::vector<std::string>& arguments);
