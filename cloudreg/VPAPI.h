// cloudreg's asynchronous client of the cloud service's REST interface, one server per object.
#pragma once

#include "VPError.h"
#include "VPURLSession.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* VPAPIRegistrationServerCodeKey = "code";
inline constexpr const char* VPAPIRegistrationServerAddressKey = "address";

using VPRegistrationServer = std::map<std::string, std::string>;

// Client of the cloud service's REST interface, bound to one server string (host or host:port).
// Immutable; every operation returns at once and calls its handler exactly once on a background
// thread, with all results or with the error alone.
class VPAPI {
 public:
  static std::shared_ptr<const VPAPI> APIWithServer(const std::string& server);
  explicit VPAPI(std::string server);

  const std::string& server() const;
  const std::string& versionHeaderValue() const;

  // Empty when no URL can be made from the server string: only a host name, an IPv4 address or
  // a bracketed IPv6 address, optionally followed by ":" and a port, is accepted.
  static std::optional<std::string> URLWithServerPathQuery(
      const std::string& server, const std::string& path,
      const std::optional<std::map<std::string, std::string>>& query);
  static std::optional<std::string> URLWithServerPath(const std::string& server,
                                                      const std::string& path);

  // Objects in the order the service sent their members. An answer nested more than 128 levels
  // deep is refused like one that is not JSON ("Server is not responding").
  using JSONHandler =
      std::function<void(std::optional<nlohmann::ordered_json>, std::optional<VPError>)>;
  void performHTTPMethodToURLReturningJSONWithHandler(const std::string& method,
                                                      const std::optional<std::string>& url,
                                                      JSONHandler handler) const;
  void performURLRequestReturningJSONWithHandler(VPURLRequest request, JSONHandler handler) const;

  void obtainServerListingWithCompletionHandler(
      std::function<void(std::optional<std::vector<VPRegistrationServer>>, std::optional<VPError>)>
          handler) const;
  void requestLoginURLDataForProviderCompletionHandler(
      const std::string& provider,
      std::function<void(std::optional<std::string> code, std::optional<std::string> loginURL,
                         std::optional<VPError>)>
          handler) const;
  void attemptTokenExchangeWithCode1Code2CompletionHandler(
      const std::string& code1, const std::string& code2,
      std::function<void(std::optional<std::string> token, std::optional<VPError>)> handler) const;
  void obtainUploadTargetUsingTokenForFilenameCompletionHandler(
      const std::vector<unsigned char>& token, const std::string& fileName,
      std::function<void(std::optional<std::string> method, std::optional<std::string> url,
                         std::optional<VPError>)>
          handler) const;
  void obtainUserInfoUsingTokenWithCompletionHandler(
      const std::vector<unsigned char>& token,
      std::function<void(std::optional<nlohmann::json> data, std::optional<VPError>)> handler)
      const;

 private:
  std::string server_;
  std::string versionHeaderValue_;
};
