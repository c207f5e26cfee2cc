// Reads the queue's PPD for the toolkit: page sizes and the setup code of a choice.
#include "PpdCodes.h"

#include <cups/ppd.h>

#include <cstdlib>
#include <string>

namespace {

struct CommonSize {
  std::string_view name;
  double width;
  double height;
};

constexpr CommonSize kCommonSizes[] = {
    {"A3", 842, 1191},    {"A4", 595, 842},     {"A5", 420, 595},
    {"Letter", 612, 792}, {"Legal", 612, 1008}, {"Tabloid", 792, 1224},
};

}  // namespace

void PpdCodes::Closer::operator()(ppd_file_t* ppd) const {
  ppdClose(ppd);
}

PpdCodes PpdCodes::fromEnvironment() {
  const char* path = std::getenv("PPD");
  return PpdCodes(path != nullptr && *path != '\0' ? ppdOpenFile(path) : nullptr);
}

PpdCodes::PpdCodes(ppd_file_t* ppd) : ppd_(ppd) {}

std::optional<DscSize> PpdCodes::pageSize(std::string_view name) const {
  const std::string key(name);
  if (ppd_) {
    if (const ppd_size_t* size = ppdPageSize(ppd_.get(), key.c_str());
        size != nullptr && size->width > 0 && size->length > 0) {
      return DscSize{size->width, size->length};
    }
  }
  for (const auto& common : kCommonSizes) {
    if (common.name == name) {
      return DscSize{common.width, common.height};
    }
  }
  return std::nullopt;
}

std::string PpdCodes::featureCode(std::string_view option, std::string_view choice) const {
  if (!ppd_) {
    return {};
  }
  const std::string optionName(option);
  const std::string choiceName(choice);
  ppd_option_t* found = ppdFindOption(ppd_.get(), optionName.c_str());
  if (found == nullptr) {
    return {};
  }
  const ppd_choice_t* code = ppdFindChoice(found, choiceName.c_str());
  if (code == nullptr || code->code == nullptr || code->code[0] == '\0') {
    return {};
  }
  std::string text = "[{\n%%BeginFeature: *" + optionName + " " + choiceName + "\n";
  text += code->code;
  if (text.back() != '\n') {
    text += '\n';
  }
  text += "%%EndFeature\n} stopped cleartomark\n";
  return text;
}
