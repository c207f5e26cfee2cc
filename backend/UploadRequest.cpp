#include "UploadRequest.h"

#include <algorithm>
#include <cstring>

namespace nbp {

namespace {

// An HTTP method is a token; anything else (spaces, line breaks) would be a malformed request line.
bool isToken(const std::string& text) {
  static constexpr const char* kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           (u != 0 && std::strchr(kSpecials, u) != nullptr);
  });
}

bool isWebScheme(const char* scheme) {
  return std::strcmp(scheme, "https") == 0 || std::strcmp(scheme, "http") == 0;
}

}  // namespace

std::optional<UploadRequest> UploadRequest::make(const std::string& target,
                                                 const std::string& method) {
  if (!isToken(method))
    return std::nullopt;

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
    return std::nullopt;

  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return std::nullopt;
  bool allowed = isWebScheme(scheme);
  curl_free(scheme);
  if (!allowed)
    return std::nullopt;

  return UploadRequest(std::move(url), method);
}

}  // namespace nbp
