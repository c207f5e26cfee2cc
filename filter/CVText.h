// psfilter's text as UTF-8: validation, conversion from other encodings, comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text in the filter is held as UTF-8 bytes in std::string.

enum class CVStringEncoding {
  UTF8,
  ASCII,
  ISOLatin1,
};

// Comparison flags; the filter only ever passes CVCaseInsensitiveSearch.
using CVStringCompareOptions = unsigned;
inline constexpr CVStringCompareOptions CVCaseInsensitiveSearch = 1;

bool CVIsValidUTF8(std::string_view bytes);

// Bytes in the given encoding to UTF-8 text; none when the bytes are not valid in it.
std::optional<std::string> CVDecodeString(std::string_view bytes, CVStringEncoding encoding);

// UTF-8 text to bytes in the given encoding; none when the text cannot be represented.
std::optional<std::string> CVEncodeString(std::string_view text, CVStringEncoding encoding);

// Canonically equivalent sequences compare equal; CVCaseInsensitiveSearch adds case folding.
bool CVStringsAreEqual(std::string_view a, std::string_view b, CVStringCompareOptions options = 0);
