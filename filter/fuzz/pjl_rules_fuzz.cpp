// A job option string, a job-control header and one raw option value, walked with the DSSC rules.
// Input: options NUL header [NUL selector value], where the selector picks the option that gets
// the value as it stands (control bytes included, which the option string could not carry).
#include "CVDSSCRules.h"
#include "CVPrintOptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr const char* kKeys[] = {
    "com.corvana.pde.print-mode-nbx.departmentCode",
    "com.corvana.pde.print-mode-nbx.privatePassword",
    "com.corvana.username",
    "com.corvana.domainname",
    "com.corvana.copies",
    "com.corvana.pde.e-vault.boxNumber",
    "com.corvana.pde.e-vault.boxName",
    "com.corvana.pde.e-vault.boxPassword",
    "com.corvana.pde.e-vault.boxPasswordEx",
    "com.corvana.pde.e-vault.boxFolder",
    "com.corvana.pde.advancedcolorsettings.customized-rgb-profile",
    "com.corvana.pde.advancedcolorsettings.rgb-source",
    "com.corvana.pde.advancedcolorsettings.rendering-intent",
    "PrintMode",
    "StoreToEVault",
    "PrintAsWell",
};

// Where the walk writes. Nothing reads the stream back, and a memory stream made for every input
// cost more than the walk itself; one opened at start costs nothing per run (and allocates nothing
// between runs, so every run is still checked for leaks).
std::FILE* output = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("PPD");
  output = std::fopen("/dev/null", "we");
  if (output == nullptr) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto optionsEnd = input.find('\0');
  if (optionsEnd == std::string_view::npos) {
    return 0;
  }
  std::string_view header = input.substr(optionsEnd + 1);
  std::string_view raw;
  if (const auto headerEnd = header.find('\0'); headerEnd != std::string_view::npos) {
    raw = header.substr(headerEnd + 1);
    header = header.substr(0, headerEnd);
  }
  if (header.empty()) {
    return 0;
  }

  auto options = CVPrintOptions::initWithString(std::string(input.substr(0, optionsEnd)));
  // Never open files the input names: a device could block the run.
  options->setValueForKey(std::nullopt, "com.corvana.pde.k4.color-profile");
  if (!raw.empty()) {
    const auto key = kKeys[static_cast<unsigned char>(raw[0]) % std::size(kKeys)];
    options->setValueForKey(CVOptionValue::text(std::string(raw.substr(1))), key);
  }

  std::string headerCopy(header);
  std::FILE* in = fmemopen(headerCopy.data(), headerCopy.size(), "rb");
  if (in == nullptr) {
    std::abort();
  }
  auto job = CVPrintJob::printJobWithFiles(in, true, output, false);
  job->setPrintOptions(options);
  CVPJLHandler::enumeratePJLFromPrintJobUsingBlock(job, CVDSSCRuleForPrintJob(job));
  return 0;
}
