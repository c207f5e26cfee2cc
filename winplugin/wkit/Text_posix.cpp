// Text conversions and environment lookups on Linux.
#include <glib.h>

#include <cstdlib>
#include <cwchar>

#include "wkit/Text.h"

namespace WKit {

// Converts text through GLib, whose results are copied into standard strings and freed at once,
// and expands %NAME% references by looking each name up in the environment. Lookups go through the
// same conversions, because the Linux environment holds narrow bytes.
std::wstring toWide(const std::string& narrow) {
  static_assert(sizeof(wchar_t) == sizeof(gunichar));
  glong count = 0;
  gunichar* chars =
      g_utf8_to_ucs4(narrow.data(), static_cast<glong>(narrow.size()), nullptr, &count, nullptr);
  // GLib returns null for malformed input and allocates nothing.
  if (!chars)
    return {};
  std::wstring wide(reinterpret_cast<const wchar_t*>(chars), static_cast<std::size_t>(count));
  g_free(chars);
  return wide;
}

std::string toNarrow(const std::wstring& wide) {
  glong count = 0;
  gchar* bytes = g_ucs4_to_utf8(reinterpret_cast<const gunichar*>(wide.data()),
                                static_cast<glong>(wide.size()), nullptr, &count, nullptr);
  if (!bytes)
    return {};
  std::string narrow(bytes, static_cast<std::size_t>(count));
  g_free(bytes);
  return narrow;
}

// Characters above U+FFFF take two units: U+1F5A8 gives a length of 2.
std::u16string toUtf16(const std::string& narrow) {
  glong units = 0;
  gunichar2* wide =
      g_utf8_to_utf16(narrow.data(), static_cast<glong>(narrow.size()), nullptr, &units, nullptr);
  if (!wide)
    return {};
  std::u16string out(reinterpret_cast<const char16_t*>(wide), static_cast<std::size_t>(units));
  g_free(wide);
  return out;
}

std::optional<std::wstring> getEnvironment(const std::wstring& name) {
  std::string narrow = toNarrow(name);
  // A name that could not be converted is empty too, and no variable name can hold '='.
  if (narrow.empty() || narrow.find('=') != std::string::npos)
    return std::nullopt;
  const char* value = std::getenv(narrow.c_str());
  if (!value)
    return std::nullopt;
  // A value that is not UTF-8 comes back as empty text, still distinct from unset.
  return toWide(value);
}

std::size_t expandEnvironmentStrings(const wchar_t* src, wchar_t* dst, std::size_t size) {
  if (!src)
    return 0;
  std::wstring in(src), out;
  std::size_t i = 0;
  while (i < in.size()) {
    // npos stands for both an ordinary character and a '%' without a partner; either is copied as
    // it is.
    std::size_t close = in[i] == L'%' ? in.find(L'%', i + 1) : std::wstring::npos;
    if (close == std::wstring::npos) {
      out += in[i++];
      continue;
    }
    std::optional<std::wstring> value = getEnvironment(in.substr(i + 1, close - i - 1));
    if (value) {
      // The value goes straight to the output, so a %NAME% inside it is not expanded again.
      out += *value;
      i = close + 1;
    } else {
      // Unset: keep the first '%' and look again from the closing one.
      out.append(in, i, close - i);
      // In "%X%A%" with X unset, "%X" is copied and the second '%' then opens %A%.
      i = close;
    }
  }
  std::size_t needed = out.size() + 1;
  // A buffer that is too small is left untouched; the caller learns the size from the return
  // value.
  if (dst && size >= needed)
    std::wmemcpy(dst, out.c_str(), needed);
  return needed;
}

}  // namespace WKit
