// Runs the toolkit tool's stages on a job file as the job's options ask.
#pragma once

#include "CVError.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CVPrintOptions;

inline constexpr const char* CVToolkitProcessorErrorDomain = "CVToolkitProcessorErrorDomain";

// Whether a job file may be deleted once a stage has replaced it: the filter's own spool file and
// stage outputs may, the file CUPS named on the command line may not.
enum class CVJobFileOwnership { FilterTemporary, Borrowed };

// Applies watermark, booklet imposition and cover pages to a job file with the dialog extension's
// toolkit tool, one run per stage.
class CVToolkitProcessor {
 public:
  static std::shared_ptr<CVToolkitProcessor> initWithToolkitPath(std::string_view toolkitPath);

  explicit CVToolkitProcessor(std::string_view toolkitPath) : _toolkitPath(toolkitPath) {}

  const std::string& toolkitPath() const { return _toolkitPath; }
  void setToolkitPath(std::string_view toolkitPath) { _toolkitPath = std::string(toolkitPath); }

  // Runs the stages the options ask for, each on the previous stage's output, and gives the file
  // to print. Failed stages are listed in `errors` (always set when given, possibly empty).
  std::string applyToolkitToFileWithOptionsAndReturnErrors(const std::string& path,
                                                           CVPrintOptions& options,
                                                           std::vector<CVError>* errors,
                                                           CVJobFileOwnership ownership);

  // One tool run on the input: the arguments, then the input and a new "toolkit" output path. Gives
  // the output path, or none with `error` set. A filter-owned input is deleted on success.
  std::optional<std::string> processWithArgumentsAndReturnError(
      const std::string& inputPath, const std::vector<std::string>& arguments, CVError* error,
      CVJobFileOwnership ownership);

 private:
  std::string _toolkitPath;
};

// The options that ask for a stage (the watermark text, the booklet paper size, the covers in
// use), in stage order: what goes unapplied when the tool is missing.
std::vector<std::string> CVToolkitRequestedSettings(const CVPrintOptions& options);

// The tool's names of three paper sources; any other name passes unchanged.
std::string adjustPaperSourceForToolkit(std::string_view source);
