// nbp's upload target as a checked URL and method, refusing schemes a printing user could abuse.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace nbp {

// The upload target as a parsed URL plus the method to send it with. Only http and https targets
// make a request: the target comes from job options any printing user can set, and other schemes
// (file, ftp, scp, ...) would let them write or fetch elsewhere as the backend's user.
class UploadRequest {
 public:
  // No request when the target or the method cannot be used; refusal then holds the status line
  // that says why.
  static std::optional<UploadRequest> make(const std::string& target, const std::string& method,
                                           std::string& refusal);

  const std::string& method() const { return method_; }
  CURLU* url() const { return url_.get(); }

 private:
  struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };

  UploadRequest(std::unique_ptr<CURLU, UrlDeleter> url, std::string method)
      : url_(std::move(url)), method_(std::move(method)) {}

  std::unique_ptr<CURLU, UrlDeleter> url_;
  std::string method_;
};

}  // namespace nbp
