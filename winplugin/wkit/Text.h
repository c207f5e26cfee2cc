// The framework's narrow and wide text conversions and environment lookups.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace WKit {

// Narrow text is UTF-8; wide text is UTF-16 on Windows and holds one code point per wchar_t on
// Linux. Invalid input gives the empty text.
std::wstring toWide(const std::string& narrow);
std::string toNarrow(const std::wstring& wide);
std::u16string toUtf16(const std::string& narrow);

// The parts between separators; empty parts are dropped.
std::vector<std::string> split(const std::string& text, char separator);

std::optional<std::wstring> getEnvironment(const std::wstring& name);

// Replaces every %NAME% whose variable is set by its value; an unset name and a lone '%' stay as
// written. Returns the length the result needs including its terminating 0; the result is
// written only when that fits into size characters. 0 when src is null, or on Windows when
// ExpandEnvironmentStringsW fails.
std::size_t expandEnvironmentStrings(const wchar_t* src, wchar_t* dst, std::size_t size);

}  // namespace WKit
