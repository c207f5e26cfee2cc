// The sign-in redirect URL as the browser hands it over: scheme and host checks, code
// extraction, and the masking of codes in every log line. Input: the URL text.
#include "RedirectOracle.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  fuzz_oracle::extractCodeAndCheckTheLog(text);
  return 0;
}
