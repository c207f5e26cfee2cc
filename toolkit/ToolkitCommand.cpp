// Parses the toolkit's command line into one stage's settings and runs that stage.
#include "ToolkitCommand.h"

#include "DscDocument.h"
#include "PostScriptText.h"
#include "PpdCodes.h"
#include "ToolkitFiles.h"
#include "ToolkitStages.h"

#include <map>
#include <optional>
#include <set>

namespace {

// A wrong command line ends with kExitUsage before the input or the output is opened; kExitFailed
// covers what goes wrong from opening the input on.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// A point is 1/72 inch and an inch 25.4 mm, so 10 mm become about 28.35 points.
constexpr double kPointsPerMillimetre = 72.0 / 25.4;

// What parseLine() found. After it succeeds, values has an entry for each name in its valueNames,
// while flags has just those given.
struct ParsedLine {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string input;
  std::string output;
};

// "--name value" pairs (or bare flags of `flagNames`) between the stage and the two paths.
std::optional<ParsedLine> parseLine(const std::vector<std::string>& arguments,
                                    const std::set<std::string>& valueNames,
                                    const std::set<std::string>& flagNames, std::string& error) {
  if (arguments.size() < 3) {
    error = "usage: toolkit STAGE OPTIONS... INPUT OUTPUT";
    return std::nullopt;
  }
  ParsedLine line;
  line.input = arguments[arguments.size() - 2];
  line.output = arguments.back();
  // i + 2 keeps the loop off the two paths, and a value needs i + 3 so that it cannot be the input
  // path: in "watermark --size in out" (4 arguments) i = 1 fails the test 4 < 4, and --size is
  // reported as unexpected.
  for (std::size_t i = 1; i + 2 < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (flagNames.contains(name)) {
      line.flags.insert(name);
    } else if (valueNames.contains(name) && i + 3 < arguments.size()) {
      // The value is taken unread, even one starting with "--", and ++i skips it; a repeated name
      // keeps its last value.
      line.values[name] = arguments[++i];
    } else {
      error = "unexpected argument " + name;
      return std::nullopt;
    }
  }
  // Each value option is required, though an empty value counts as given. Flags are left to the
  // caller to judge.
  for (const auto& name : valueNames) {
    if (!line.values.contains(name)) {
      error = "missing " + name;
      return std::nullopt;
    }
  }
  return line;
}

// The at() calls rely on parseLine() having required these same names: an option read here must
// also be in the stage's list in RunToolkit(), or at() throws.
std::optional<WatermarkSettings> watermarkSettings(const ParsedLine& line, std::string& error) {
  WatermarkSettings s;
  // Equal means that both or neither was given, which leaves the text's place undecided.
  if (line.flags.contains("--above") == line.flags.contains("--below")) {
    error = "give one of --above and --below";
    return std::nullopt;
  }
  s.above = line.flags.contains("--above");
  s.font = line.values.at("--font");
  s.text = line.values.at("--text");
  const auto angle = ParseNumber(line.values.at("--angle"));
  const auto size = ParseNumber(line.values.at("--size"));
  const auto position = ParseNumberList(line.values.at("--position"), 2);
  const auto colour = ParseNumberList(line.values.at("--colour"), 3);
  if (!angle) {
    error = "bad angle";
    return std::nullopt;
  }
  if (!size || *size <= 0 || *size > 2000) {
    error = "bad size";
    return std::nullopt;
  }
  if (!position || std::abs((*position)[0]) > 1e5 || std::abs((*position)[1]) > 1e5) {
    error = "bad position";
    return std::nullopt;
  }
  if (!colour) {
    error = "bad colour";
    return std::nullopt;
  }
  // Components up to 1 are fractions; a colour with a larger one counts in 0 to 255.
  double scale = 1;
  // One component above 1 puts all three on the 0 to 255 scale, so the division waits until the
  // loop has seen them all: 255, 128, 0 become 1, 0.502, 0, while 1, 0.5, 0 stay as they are.
  for (double c : *colour) {
    if (c < 0 || c > 255) {
      error = "bad colour";
      return std::nullopt;
    }
    if (c > 1) {
      scale = 255;
    }
  }
  s.angle = *angle;
  s.size = *size;
  s.x = (*position)[0];
  s.y = (*position)[1];
  s.red = (*colour)[0] / scale;
  s.green = (*colour)[1] / scale;
  s.blue = (*colour)[2] / scale;
  return s;
}

// Takes millimetres from 0 to 1000 and returns points, so 1000 gives about 2834.6; none for
// anything else.
std::optional<double> margin(const std::string& text) {
  const auto value = ParseNumber(text);
  if (!value || *value < 0 || *value > 1000) {
    return std::nullopt;
  }
  return *value * kPointsPerMillimetre;
}

std::optional<BookletSettings> bookletSettings(const ParsedLine& line, const PpdCodes& ppd,
                                               std::string& error) {
  BookletSettings s;
  s.sheetName = line.values.at("--pagesize");
  // Without a PPD a common size name still works; a name found in neither place ends the run here.
  const auto sheet = ppd.pageSize(s.sheetName);
  if (!sheet) {
    error = "unknown page size " + s.sheetName;
    return std::nullopt;
  }
  s.sheet = *sheet;
  const auto centre = margin(line.values.at("--centremargin"));
  const auto outer = margin(line.values.at("--outermargin"));
  if (!centre || !outer) {
    error = "bad margin";
    return std::nullopt;
  }
  s.centreMargin = *centre;
  s.outerMargin = *outer;
  const std::string& ordering = line.values.at("--ordering");
  if (ordering != "LTR" && ordering != "RTL") {
    error = "bad ordering " + ordering;
    return std::nullopt;
  }
  s.rightToLeft = ordering == "RTL";
  return s;
}

std::optional<CoverStyle> coverStyle(const std::string& text) {
  static const std::map<std::string, CoverStyle> kStyles = {{"none", CoverStyle::None},
                                                            {"noprint", CoverStyle::NoPrint},
                                                            {"print1", CoverStyle::Print1},
                                                            {"print2", CoverStyle::Print2},
                                                            {"printboth", CoverStyle::PrintBoth}};
  const auto found = kStyles.find(text);
  if (found == kStyles.end()) {
    return std::nullopt;
  }
  return found->second;
}

// The PPD's names of the paper sources the filter renames for the tool.
std::string sourceChoice(const std::string& source) {
  if (source == "AutoSelect") {
    return "Auto";
  }
  if (source == "Bypass") {
    return "SheetFeedBypass";
  }
  if (source == "ExternalLCF2") {
    return "AdditionalExternalLCF";
  }
  return source;
}

// Only the styles and the duplex word can be refused here; media and source names go on unchecked,
// the sources through sourceChoice().
std::optional<CoverSettings> coverSettings(const ParsedLine& line, std::string& error) {
  CoverSettings s;
  const auto front = coverStyle(line.values.at("--front-style"));
  const auto back = coverStyle(line.values.at("--back-style"));
  if (!front || !back) {
    error = "bad cover style";
    return std::nullopt;
  }
  s.front = *front;
  s.back = *back;
  s.frontMedia = line.values.at("--front-media");
  s.backMedia = line.values.at("--back-media");
  s.media = line.values.at("--media");
  s.frontSource = sourceChoice(line.values.at("--front-source"));
  s.backSource = sourceChoice(line.values.at("--back-source"));
  s.source = sourceChoice(line.values.at("--source"));
  const std::string& duplex = line.values.at("--duplex");
  if (duplex == "none") {
    s.duplex = false;
  } else if (duplex == "tumble" || duplex == "notumble") {
    s.duplex = true;
  } else {
    error = "bad duplex " + duplex;
    return std::nullopt;
  }
  return s;
}

}  // namespace

// Checks run in this order: stage name, options, settings, input, document outline, and only then
// the output, whose opening empties an existing file. An error up to the outline thus leaves that
// file as it was.
ToolkitOutcome RunToolkit(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return {kExitUsage, "usage: toolkit watermark|booklet|coverpages OPTIONS... INPUT OUTPUT"};
  }
  const std::string& stage = arguments.front();
  std::string error;
  std::optional<ParsedLine> line;
  if (stage == "watermark") {
    line = parseLine(arguments, {"--font", "--angle", "--colour", "--position", "--size", "--text"},
                     {"--above", "--below"}, error);
  } else if (stage == "booklet") {
    line = parseLine(arguments, {"--pagesize", "--centremargin", "--outermargin", "--ordering"}, {},
                     error);
  } else if (stage == "coverpages") {
    line = parseLine(arguments,
                     {"--back-style", "--back-media", "--back-source", "--front-style",
                      "--front-media", "--front-source", "--source", "--media", "--duplex"},
                     {}, error);
  } else {
    return {kExitUsage, "unknown stage " + stage};
  }
  if (!line) {
    return {kExitUsage, error};
  }

  // Only the booklet and the cover pages look anything up in the PPD.
  const PpdCodes ppd = stage == "watermark" ? PpdCodes() : PpdCodes::fromEnvironment();
  std::optional<WatermarkSettings> watermark;
  std::optional<BookletSettings> booklet;
  std::optional<CoverSettings> covers;
  if (stage == "watermark") {
    watermark = watermarkSettings(*line, error);
  } else if (stage == "booklet") {
    booklet = bookletSettings(*line, ppd, error);
  } else {
    covers = coverSettings(*line, error);
  }
  // At most one of the three is set, that of the stage asked for; with none, the settings function
  // has put the reason in error. The same test picks the stage to run below.
  if (!watermark && !booklet && !covers) {
    return {kExitUsage, error};
  }

  auto input = MappedFile::open(line->input, error);
  if (!input) {
    return {kExitFailed, error};
  }
  const DscReadResult read = DscReadFile(input->fd(), input->bytes().size());
  if (!read.document) {
    return {kExitFailed, line->input + ": " + read.error};
  }
  // Declared after input so that it is destroyed first: setSource() keeps a pointer to the
  // MappedFile.
  ToolkitOutput out(line->output);
  if (out.failed()) {
    return {kExitFailed, out.error()};
  }
  out.setSource(*input);
  std::optional<std::string> failure;
  if (watermark) {
    failure = ApplyWatermark(input->bytes(), *read.document, *watermark, out);
  } else if (booklet) {
    failure = ApplyBooklet(input->bytes(), *read.document, *booklet, ppd, out);
  } else {
    failure = ApplyCoverPages(input->bytes(), *read.document, *covers, ppd, out);
  }
  if (failure) {
    return {kExitFailed, *failure};
  }
  // finish() writes the bytes still buffered and reports a write that failed inside the stage,
  // since append() returns nothing. Without it the end of the document could be lost.
  if (!out.finish(error)) {
    return {kExitFailed, error};
  }
  return {};
}
