// Parses and checks nbp's upload target: http or https only, a method that can carry the job.
#include "UploadRequest.h"

#include <strings.h>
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

// Methods whose request or answer cannot carry the document: a HEAD answer has no body (libcurl
// would wait for one), TRACE must not have one and CONNECT opens a tunnel instead.
bool carriesNoDocument(const std::string& method) {
  return strcasecmp(method.c_str(), "HEAD") == 0 || strcasecmp(method.c_str(), "TRACE") == 0 ||
         strcasecmp(method.c_str(), "CONNECT") == 0;
}

bool isWebScheme(const char* scheme) {
  return std::strcmp(scheme, "https") == 0 || std::strcmp(scheme, "http") == 0;
}

}  // namespace

std::optional<UploadRequest> UploadRequest::make(const std::string& target,
                                                 const std::string& method, std::string& refusal) {
  if (!isToken(method)) {
    refusal = "ERROR: The upload method is not a valid HTTP method";
    return std::nullopt;
  }
  if (carriesNoDocument(method)) {
    refusal = "ERROR: The upload method '" + method + "' cannot carry a document";
    return std::nullopt;
  }

  // The target itself stays out of the line: a presigned target carries its signature.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  char* scheme = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    refusal = "ERROR: The upload target is not a valid URL";
    return std::nullopt;
  }
  bool allowed = isWebScheme(scheme);
  curl_free(scheme);
  if (!allowed) {
    refusal = "ERROR: The upload target is not an http or https URL";
    return std::nullopt;
  }

  return UploadRequest(std::move(url), method);
}

}  // namespace nbp
