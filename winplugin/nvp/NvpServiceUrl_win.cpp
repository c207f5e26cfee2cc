// The service URL from a host[:port] server text, checked on Windows.
#include <windows.h>
#include <winhttp.h>

#include <string_view>

#include "NvpUploadClient.h"

std::optional<std::string> nvpParsedServiceUrl(const std::string& server, const std::string& text) {
  // WinHttpCrackUrl keeps a port in 16 bits: a larger one must not wrap round to another port.
  if (const auto colon = server.rfind(':');
      colon != std::string::npos && server.find(']', colon) == std::string::npos) {
    const std::string_view port = std::string_view(server).substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
        std::stoul(std::string(port)) > 65535)
      return std::nullopt;
  }

  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                          static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0)
    return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), units);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
    return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0 || parts.nPort == 0)
    return std::nullopt;
  return text;
}
