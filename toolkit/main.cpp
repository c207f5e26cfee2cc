// toolkit: draws watermarks, imposes booklets and adds cover pages to a DSC PostScript job for
// psfilter, one stage per run.
#include "ToolkitCommand.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const ToolkitOutcome outcome = RunToolkit(arguments);
  if (outcome.status != 0) {
    std::fprintf(stderr, "%s\n", outcome.error.c_str());
  }
  return outcome.status;
}
