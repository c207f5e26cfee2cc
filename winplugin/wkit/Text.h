#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace WKit {

// Narrow text is UTF-8; wide text holds one code point per wchar_t. Invalid input gives the
// empty text.
std::wstring toWide(const std::string& narrow);
std::string toNarrow(const std::wstring& wide);

// The parts between separators; empty parts are dropped.
std::vector<std::string> split(const std::string& text, char separator);

std::optional<std::wstring> getEnvironment(const std::wstring& name);

// Replaces every %NAME% whose variable is set by its value; an unset name and a lone '%' stay as
// written. Returns the length the result needs including its terminating 0; the result is
// written only when that fits into size characters. 0 when src is null.
std::size_t expandEnvironmentStrings(const wchar_t* src, wchar_t* dst, std::size_t size);

}  // namespace WKit
