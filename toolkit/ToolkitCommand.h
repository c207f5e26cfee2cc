// One run of the toolkit tool: a stage, its options, an input and an output path.
#pragma once

#include <string>
#include <vector>

struct ToolkitOutcome {
  int status = 0;     // 0 done, 1 the document could not be reworked, 2 a bad command line
  std::string error;  // one line, without a line end
};

// Runs one stage: `arguments` is the command line after the program's name, the stage's name
// first and the input and output paths last.
ToolkitOutcome RunToolkit(const std::vector<std::string>& arguments);
