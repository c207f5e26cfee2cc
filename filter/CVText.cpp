// psfilter's text helpers over utf8proc: UTF-8 checks, conversions and case-insensitive search.
#include "CVText.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// The next code point and its length in bytes; a negative code point for bytes that are not UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
utf8proc_int32_t nextCodePoint(std::string_view bytes, std::size_t& i) {
  utf8proc_int32_t c = -1;
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()) + i;
  const utf8proc_ssize_t length =
      utf8proc_iterate(s, static_cast<utf8proc_ssize_t>(bytes.size() - i), &c);
  if (length <= 0 || c < 0) {
    return -1;
  }
  i += static_cast<std::size_t>(length);
  return c;
}

void appendUTF8(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(c, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// The canonical decomposition in canonical order, case-folded first when asked. Two texts are
// canonically equivalent (ignoring case) exactly when these forms are equal.
std::optional<std::string> comparisonForm(std::string_view text, bool foldCase) {
  utf8proc_uint8_t* mapped = nullptr;
  const int options = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | (foldCase ? UTF8PROC_CASEFOLD : 0);
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &mapped, static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(mapped);
  if (length < 0 || mapped == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace

bool CVIsValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (nextCodePoint(bytes, i) < 0) {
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
  const utf8proc_int32_t limit = encoding == CVStringEncoding::ASCII ? 0x7f : 0xff;
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8proc_int32_t c = nextCodePoint(text, i);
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
  if (!CVIsValidUTF8(a) || !CVIsValidUTF8(b)) {
    // Bytes that are not text can only match themselves, which was ruled out above.
    return false;
  }
  const auto formA = comparisonForm(a, ignoreCase);
  const auto formB = comparisonForm(b, ignoreCase);
  return formA && formB && *formA == *formB;
}
