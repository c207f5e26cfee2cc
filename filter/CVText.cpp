#include "CVText.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace {

std::optional<std::vector<UChar>> toUTF16(std::string_view utf8) {
  if (!CVIsValidUTF8(utf8)) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    return std::nullopt;
  }
  std::vector<UChar> units(static_cast<std::size_t>(length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) {
    return std::nullopt;
  }
  units.resize(static_cast<std::size_t>(length));
  return units;
}

void appendUTF8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error) {
    out.append(buffer, static_cast<std::size_t>(length));
  }
}

}  // namespace

bool CVIsValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> CVDecodeString(std::string_view bytes, CVStringEncoding encoding) {
  switch (encoding) {
    case CVStringEncoding::UTF8:
      if (!CVIsValidUTF8(bytes)) {
        return std::nullopt;
      }
      return std::string(bytes);
    case CVStringEncoding::ASCII:
      for (unsigned char c : bytes) {
        if (c > 0x7f) {
          return std::nullopt;
        }
      }
      return std::string(bytes);
    case CVStringEncoding::ISOLatin1: {
      std::string text;
      text.reserve(bytes.size());
      for (unsigned char c : bytes) {
        appendUTF8(text, c);
      }
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> CVEncodeString(std::string_view text, CVStringEncoding encoding) {
  if (!CVIsValidUTF8(text)) {
    return std::nullopt;
  }
  if (encoding == CVStringEncoding::UTF8) {
    return std::string(text);
  }
  const UChar32 limit = encoding == CVStringEncoding::ASCII ? 0x7f : 0xff;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  std::string bytes;
  bytes.reserve(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0 || c > limit) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

bool CVStringsAreEqual(std::string_view a, std::string_view b, CVStringCompareOptions options) {
  const bool ignoreCase = (options & CVCaseInsensitiveSearch) != 0;
  if (a == b) {
    return true;
  }
  auto ua = toUTF16(a);
  auto ub = toUTF16(b);
  if (!ua || !ub) {
    // Bytes that are not text can only match themselves, which was ruled out above.
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  const uint32_t flags = ignoreCase ? (U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT) : 0;
  const int32_t order = unorm_compare(ua->data(), static_cast<int32_t>(ua->size()), ub->data(),
                                      static_cast<int32_t>(ub->size()), flags, &status);
  return U_SUCCESS(status) && order == 0;
}
