#pragma once

#include <optional>
#include <string>

namespace nbp {

inline constexpr const char* kUploadTargetOption = "com.corvana.pdes.k4.nbp.upload-target";
inline constexpr const char* kUploadMethodOption = "com.corvana.pdes.k4.nbp.upload-method";

// The two job options the backend reads; nothing else of the option string matters to it.
struct NbpOptions {
  std::optional<std::string> uploadTarget;
  std::optional<std::string> uploadMethod;

  // Parses a CUPS option string (may be null) with the CUPS library's own rules for quoting.
  static NbpOptions fromOptionString(const char* optionString);
};

}  // namespace nbp
