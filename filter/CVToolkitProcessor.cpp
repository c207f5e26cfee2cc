// Turns the job's watermark, booklet and cover options into toolkit runs on the job file.
#include "CVToolkitProcessor.h"

#include "CVCancel.h"

#include "CVFileUtilities.h"
#include "CVFontMetrics.h"
#include "CVPrintOptions.h"
#include "CVProcessLauncher.h"
#include "CVText.h"

#include <unistd.h>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

// Turns print options into up to three runs of an external tool, in fixed order: watermark,
// booklet, cover pages. For each stage a builder makes the argument list, and
// processWithArgumentsAndReturnError adds the file paths, runs the tool and gives back the new
// file, which becomes the next stage's input. A failed stage records an error and leaves the
// current file as it was, so later stages still run. The stages also share the options: a
// successful booklet run changes Duplex, which the cover stage then reads.
constexpr double kPi = 3.141592653589793;

// The default stands in only for a missing entry; an entry holding empty text is returned empty.
// Integers and booleans come back as their description, so callers can treat every option as text.
std::string textOption(const CVPrintOptions& options, std::string_view key,
                       std::string_view defaultText) {
  const auto value =
      options.valueForKeyWithDefault(key, CVOptionValue::text(std::string(defaultText)));
  if (!value) {
    return std::string(defaultText);
  }
  if (const std::string* text = value->textValue()) {
    return *text;
  }
  return value->description();
}

// A text's double value: leading blanks, then the longest number at the start; 0 when none.
double doubleValue(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() &&
         (text[start] == ' ' || text[start] == '\t' || text[start] == '\n')) {
    ++start;
  }
  text.remove_prefix(start);
  // std::from_chars does not accept a leading plus sign. With it removed, " +45 deg" gives 45.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", which would spread through the placement arithmetic,
  // so they count as 0 like text without a number.
  if (result.ec != std::errc() || !std::isfinite(value)) {
    return 0;
  }
  return value;
}

// "%f" without the locale's decimal separator.
std::string fixed6(double value) {
  // The largest double takes 309 digits before the point; with sign, point and six decimals that
  // is 317 characters.
  char buffer[512];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) {
    return "0.000000";
  }
  return std::string(buffer, result.ptr);
}

// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay intact.
std::string lowercaseASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Maps the PPD's Duplex choices to the tool's words. The match is exact, and a value not listed is
// passed on unchanged.
std::string duplexForToolkit(const std::string& duplex) {
  if (duplex == "None") {
    return "none";
  }
  if (duplex == "DuplexTumble") {
    return "tumble";
  }
  if (duplex == "DuplexNoTumble") {
    return "notumble";
  }
  return duplex;
}

std::vector<std::string> watermarkArguments(const CVPrintOptions& options,
                                            const std::string& text) {
  const double angle = doubleValue(textOption(options, "com.corvana.pde.watermark.angle", "0"));
  const std::string font = textOption(options, "com.corvana.pde.watermark.font", "Helvetica");
  const std::string colour = textOption(options, "com.corvana.pde.watermark.color", "0,0,0");
  // The text goes to the tool as the job gave it, while the parsed number serves to measure the
  // box.
  const std::string sizeText = textOption(options, "com.corvana.pde.watermark.size", "36");
  const double size = doubleValue(sizeText);
  const double px = doubleValue(textOption(options, "com.corvana.pde.watermark.x", "50"));
  const double py = doubleValue(textOption(options, "com.corvana.pde.watermark.y", "50"));

  const CVPageSize page = options.pageSize();
  const CVTextExtent extent = CVMeasureText(text, font, size);

  // Centre of the box at the given point, the box turned by minus the angle.
  const double theta = -angle * kPi / 180.0;
  // The x and y options are percentages of the page: 50 and 50 on a page of 842 by 596 give the
  // point 421, 298.
  const double cx = page.width * px / 100.0;
  const double cy = page.height * py / 100.0;
  const double dx = -extent.width / 2.0;
  const double dy = -extent.height / 2.0;
  // Rotates the corner offset around the centre to find where that corner lands. For a box of 100
  // by 20 centred at 421, 298, the offset is -50, -10: angle 0 gives 371, 288 and angle 90 gives
  // 411, 348.
  const double x = cx + dx * std::cos(theta) - dy * std::sin(theta);
  const double y = cy + dx * std::sin(theta) + dy * std::cos(theta);

  const std::string ordering = textOption(options, "com.corvana.pde.watermark.ordering", "0");
  // The angle is negated here just as in theta; if only one of them changed sign, the text would
  // no longer be centred on its point.
  return {"watermark",  ordering == "0" ? "--above" : "--below",
          "--font",     font,
          "--angle",    fixed6(-angle),
          "--colour",   colour,
          "--position", fixed6(x) + "," + fixed6(y),
          "--size",     sizeText,
          "--text",     text};
}

// A margin of "Off" becomes "0" and other values pass unchanged. Any layout other than exactly
// "True" means right to left.
std::vector<std::string> bookletArguments(const CVPrintOptions& options,
                                          const std::string& paperSize) {
  const std::string centre = textOption(options, "BookletCenterMargin", "Off");
  const std::string outer = textOption(options, "BookletOuterMargin", "Off");
  const std::string layout = textOption(options, "BookletPageLayout", "True");
  return {"booklet",
          "--pagesize",
          paperSize,
          "--centremargin",
          centre == "Off" ? "0" : centre,
          "--outermargin",
          outer == "Off" ? "0" : outer,
          "--ordering",
          layout == "True" ? "LTR" : "RTL"};
}

std::vector<std::string> coverPagesArguments(const CVPrintOptions& options, bool front, bool back) {
  // An unused cover is sent with the style "none", even when the job carries a style for it,
  // because the command line always describes both covers.
  const std::string backStyle = back ? textOption(options, "BackCoverPrintStyle", "None") : "None";
  const std::string frontStyle =
      front ? textOption(options, "FrontCoverPrintStyle", "None") : "None";
  return {"coverpages",
          "--back-style",
          lowercaseASCII(backStyle),
          "--back-media",
          textOption(options, "BackCoverMediaType", "None"),
          "--back-source",
          adjustPaperSourceForToolkit(textOption(options, "BackCoverSource", "Auto")),
          "--front-style",
          lowercaseASCII(frontStyle),
          "--front-media",
          textOption(options, "FrontCoverMediaType", "None"),
          "--front-source",
          adjustPaperSourceForToolkit(textOption(options, "FrontCoverSource", "Auto")),
          "--source",
          adjustPaperSourceForToolkit(textOption(options, "InputSlot", "Auto")),
          "--media",
          textOption(options, "MediaType", "None"),
          "--duplex",
          duplexForToolkit(textOption(options, "Duplex", "None"))};
}

// Stage errors all carry code 127; the tool's own exit status and message are in the underlying
// error.
CVError stageError(const char* description, const CVError& underlying) {
  return CVError::make(CVToolkitProcessorErrorDomain, 127, description,
                       std::make_shared<CVError>(underlying));
}

// A tool's reason ends with a line end; the log line must not carry it.
std::string withoutTrailingLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// Repeats the keys, defaults and tests that applyToolkitToFileWithOptionsAndReturnErrors uses to
// choose its stages, so the two must change together. An empty result means that no stage would
// run.
std::vector<std::string> CVToolkitRequestedSettings(const CVPrintOptions& options) {
  std::vector<std::string> requested;
  if (!textOption(options, "com.corvana.pde.watermark.text", "").empty()) {
    requested.push_back("com.corvana.pde.watermark.text");
  }
  if (textOption(options, "BookletPaperSize", "None") != "None") {
    requested.push_back("BookletPaperSize");
  }
  for (const char* cover : {"UseFrontCover", "UseBackCover"}) {
    if (textOption(options, cover, "False") == "True") {
      requested.push_back(cover);
    }
  }
  return requested;
}

// Translates the three source names the tool spells differently; others pass through as they are.
std::string adjustPaperSourceForToolkit(std::string_view source) {
  if (source == "Auto") {
    return "AutoSelect";
  }
  if (source == "SheetFeedBypass") {
    return "Bypass";
  }
  if (source == "AdditionalExternalLCF") {
    return "ExternalLCF2";
  }
  return std::string(source);
}

std::shared_ptr<CVToolkitProcessor> CVToolkitProcessor::initWithToolkitPath(
    std::string_view toolkitPath) {
  return std::make_shared<CVToolkitProcessor>(toolkitPath);
}

// Returns the last file produced, or the given path when no stage succeeded. A produced file has
// been released from its temporary owner, so deleting it is up to the caller. The errors vector is
// overwritten, and ends up empty when nothing failed.
std::string CVToolkitProcessor::applyToolkitToFileWithOptionsAndReturnErrors(
    const std::string& path, CVPrintOptions& options, std::vector<CVError>* errors,
    CVJobFileOwnership ownership) {
  std::vector<CVError> stageErrors;
  std::string current = path;

  // Runs one stage; on success the output replaces the current file, which is then ours.
  auto runStage = [&](const std::vector<std::string>& arguments, const char* failure) {
    CVError error;
    auto output = processWithArgumentsAndReturnError(current, arguments, &error, ownership);
    if (!output) {
      stageErrors.push_back(stageError(failure, error));
      return false;
    }
    current = std::move(*output);
    // Captured by reference, so it holds for the next stage. If the job file is not the filter's
    // and both watermark and booklet succeed, the job file stays and the watermarked one is
    // deleted.
    ownership = CVJobFileOwnership::FilterTemporary;
    return true;
  };

  const std::string watermarkText = textOption(options, "com.corvana.pde.watermark.text", "");
  if (!watermarkText.empty()) {
    runStage(watermarkArguments(options, watermarkText), "Unable to apply watermark");
  }

  const std::string bookletPaperSize = textOption(options, "BookletPaperSize", "None");
  if (bookletPaperSize != "None") {
    if (runStage(bookletArguments(options, bookletPaperSize), "Unable to apply booklet mode")) {
      // Done only after success, so a failed booklet run keeps the job's own duplex setting. Both
      // calls are needed because setValueForKey leaves the PPD's marks alone; without the map
      // entry the cover stage would pass the old value.
      ppdMarkOption(options.ppd(), "Duplex", "DuplexTumble");
      options.setValueForKey(CVOptionValue::text("DuplexTumble"), "Duplex");
    }
  }

  const bool front = textOption(options, "UseFrontCover", "False") == "True";
  const bool back = textOption(options, "UseBackCover", "False") == "True";
  // Both covers are handled in a single run, so one failure means neither is added.
  if (front || back) {
    runStage(coverPagesArguments(options, front, back), "Unable to apply cover pages");
  }

  if (errors != nullptr) {
    *errors = std::move(stageErrors);
  }
  return current;
}

std::optional<std::string> CVToolkitProcessor::processWithArgumentsAndReturnError(
    const std::string& inputPath, const std::vector<std::string>& arguments, CVError* error,
    CVJobFileOwnership ownership) {
  auto outputPath = CVFileUtilities::generateTemporaryFilenameWithPrefix("toolkit");
  if (!outputPath) {
    if (error != nullptr) {
      *error =
          CVError::make(CVGeneralErrorDomain, 4, "A temporary filename could not be generated.");
    }
    return std::nullopt;
  }
  CVTemporaryFile output(std::move(*outputPath));

  // The tool expects the input path and then the output path behind the stage's arguments;
  // CVRunProcess puts the program name in front.
  std::vector<std::string> commandLine = arguments;
  commandLine.push_back(inputPath);
  commandLine.push_back(output.path());
  const CVProcessResult run = CVRunProcess(_toolkitPath, commandLine);

  // A tool that could not be started (127) or was ended by a signal (128 and up) is handled here
  // as well, with whatever text the launcher collected as the message.
  if (run.exitStatus != 0) {
    if (error != nullptr) {
      *error = CVError::make(
          CVToolkitProcessorErrorDomain, run.exitStatus,
          CVIsValidUTF8(run.standardError)
              ? withoutTrailingLineEnds(run.standardError)
              : "An unknown error occurred and the error information could not be processed.");
    }
    return std::nullopt;  // the output file goes with `output`
  }
  // Deleted only once the tool has succeeded, since after a failure the caller carries on with
  // this same input.
  if (ownership == CVJobFileOwnership::FilterTemporary) {
    ::unlink(inputPath.c_str());
    CVCancel::disownFile(inputPath);
  }
  // Gives up ownership so that the destructor of output does not remove the finished file.
  return output.release();
}
