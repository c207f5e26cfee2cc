// Any bytes as a profile (the reader must stay inside them) and as a profile location.
#include "CVICCProfile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto url = CVFileURL::fileURLWithString({reinterpret_cast<const char*>(data), size})) {
    if (!url->path().starts_with('/') || url->path().find('\0') != std::string::npos) {
      __builtin_trap();
    }
  }
  CVICCProfileHandle profile(CVICCProfileCreateWithBytes(nullptr, {data, size}));
  if (!profile) {
    return 0;
  }
  CVICCProfileHandle second(CVICCProfileRetain(profile.get()));
  const std::string model = CVICCProfileCopyModel(second.get());
  const auto description = CVICCProfileCopyDescription(profile.get());
  // Four Latin-1 characters; at most three bytes of text per byte of input.
  if (model.size() < 4 || model.size() > 8 || (description && description->size() > 3 * size)) {
    __builtin_trap();
  }
  return 0;
}
