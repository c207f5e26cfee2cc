// Text conversions and environment lookups on Windows.
#include "wkit/Text.h"

#include <windows.h>

#include <climits>
#include <vector>

namespace WKit {

// Converts text and reads the environment through Windows calls that are asked twice, first for
// the size and then for the contents. Malformed input fails in the measuring call and gives empty
// text.
std::wstring toWide(const std::string& narrow) {
  // The Windows call takes an int length and treats 0 as an error.
  if (narrow.empty() || narrow.size() > INT_MAX)
    return {};
  const int length = static_cast<int>(narrow.size());
  int units =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), length, nullptr, 0);
  if (units <= 0)
    return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, narrow.data(), length, wide.data(), units);
  return wide;
}

std::string toNarrow(const std::wstring& wide) {
  if (wide.empty() || wide.size() > INT_MAX)
    return {};
  const int length = static_cast<int>(wide.size());
  // The flag makes an unpaired surrogate fail rather than turn into a replacement character.
  int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, nullptr, 0,
                                    nullptr, nullptr);
  if (bytes <= 0)
    return {};
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), length, narrow.data(), bytes,
                        nullptr, nullptr);
  return narrow;
}

std::u16string toUtf16(const std::string& narrow) {
  // wchar_t is already a UTF-16 unit here, so the wide text is copied unit for unit.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::wstring wide = toWide(narrow);
  return std::u16string(reinterpret_cast<const char16_t*>(wide.data()), wide.size());
}

std::optional<std::wstring> getEnvironment(const std::wstring& name) {
  if (name.empty() || name.find(L'=') != std::wstring::npos)
    return std::nullopt;
  for (;;) {
    DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    // The size counts the terminator, so even an empty variable gives 1. Zero is a failure, and
    // only "not found" means unset.
    if (size == 0)
      return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                        : std::optional<std::wstring>(L"");
    std::vector<wchar_t> buffer(size);
    // On success this length leaves out the terminator and is below size; otherwise it is the
    // larger size now needed.
    DWORD got = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), size);
    if (got < size)
      return std::wstring(buffer.data(), got);
    // Grew in between: ask again.
  }
}

std::size_t expandEnvironmentStrings(const wchar_t* src, wchar_t* dst, std::size_t size) {
  if (!src)
    return 0;
  // The Windows call takes a 32-bit size, so a larger buffer is offered as the largest it can
  // express.
  const DWORD room = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  // The returned length includes the terminator; a null dst with 0 room only measures.
  return ::ExpandEnvironmentStringsW(src, dst, dst ? room : 0);
}

}  // namespace WKit
