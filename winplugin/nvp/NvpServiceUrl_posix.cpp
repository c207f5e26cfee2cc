// The service URL from a host[:port] server text, checked with libcurl's URL parser.
#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "NvpUploadClient.h"

std::optional<std::string> nvpServiceUrl(const std::string& server, const std::string& path) {
  // The server text comes from the registry: it may name a host and a port, nothing that would
  // move the request (and the token) to another place.
  if (server.empty() || server.front() == ':')
    return std::nullopt;
  for (unsigned char c : server)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@')
      return std::nullopt;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const std::string text = "https://" + server + path;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK) {
    const bool zero = std::string_view(port).find_first_not_of('0') == std::string_view::npos;
    curl_free(port);
    if (zero)
      return std::nullopt;
  }
  char* result = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &result, 0) != CURLUE_OK)
    return std::nullopt;
  std::string built(result);
  curl_free(result);
  return built;
}
