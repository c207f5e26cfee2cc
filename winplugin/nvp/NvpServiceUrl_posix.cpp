// The service URL from a host[:port] server text, checked with libcurl's URL parser.
#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "NvpUploadClient.h"

std::optional<std::string> nvpParsedServiceUrl(const std::string&, const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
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
