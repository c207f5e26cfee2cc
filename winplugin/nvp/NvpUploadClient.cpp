#include "NvpUploadClient.h"

#include "RelayManager.h"

#include <curl/curl.h>

#include <memory>

using RelayCore::json;

namespace {

constexpr const char* kUploadTargetPath = "/api/my_prints/v1/upload_target";
constexpr const char* kUserInfoPath = "/api/session/user_info";
// The job's set-up, and so its printing, waits for the user information: never long.
constexpr std::int64_t kUserInfoTimeoutMs = 5000;

bool hasHttpInterface(RelaySession& session) {
  const json answer = session.rCall("RELAY.hasInterface", "HTTP").toJson();
  return answer.isBoolean() && answer.get<bool>();
}

bool hasCode(const json& answer, std::int64_t code) {
  return answer["code"].isNumber() && answer["code"].get<std::int64_t>() == code;
}

json failedAnswer(json answer, const char* task) {
  if (!answer.isObject())
    answer = json::object();
  answer["task"] = task;
  return answer;
}

// The three headers of a request to the service, in the order it expects them.
json serviceHeaders(const std::string& token, const NvpOsVersionFunction& osVersion) {
  json headers = json::array();
  headers.push_back("Content-Type: application/json");
  headers.push_back("Authorization: Bearer " + token);
  headers.push_back(nvpClientVersionHeader(osVersion ? osVersion() : NvpOsVersion{}));
  return headers;
}

}  // namespace

std::string nvpClientVersionHeader(const NvpOsVersion& version) {
  return "x-vaporprint-client-version: windows-" + std::to_string(version.major) + "." +
         std::to_string(version.minor) + "." + std::to_string(version.build);
}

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

json requestUpload(const std::string& token, const std::string& server,
                   const std::wstring& localPath, const std::string& remoteName,
                   const std::string& sessionName, const NvpOsVersionFunction& osVersion) {
  const auto session = RelayManager::getInstance().session(sessionName);
  if (!hasHttpInterface(*session))
    return json(false);

  const auto targetUrl = nvpServiceUrl(server, kUploadTargetPath);
  if (!targetUrl) {
    json refused = json::object();
    refused["error"] = "The server is not a host name with an optional port";
    return failedAnswer(std::move(refused), "upload_target");
  }

  json body = json::object();
  body["file_name"] = remoteName;
  json options = json::object();
  options["headers"] = serviceHeaders(token, osVersion);
  options["postfields"] = body.stringify();
  json answer = session->rCall("HTTP.request", *targetUrl, options).toJson();
  if (!hasCode(answer, 201))
    return failedAnswer(std::move(answer), "upload_target");

  // A 201 without a usable URL is a failed upload like any other; the job waits.
  const auto target = json::parse(answer["data"].get<std::string>());
  const json& uploadUrl = target ? (*target)["data"]["url"] : json();
  if (!answer["data"].isText() || !uploadUrl.isText() || uploadUrl.get<std::string>().empty())
    return failedAnswer(std::move(answer), "upload_target");

  // Only the version header: the token belongs to the service, not to the upload URL.
  json upload = json::object();
  upload["put"] = true;
  upload["inputfile"] = localPath;
  upload["noextraslash"] = true;
  upload["headers"] = json::array();
  upload["headers"].push_back(nvpClientVersionHeader(osVersion ? osVersion() : NvpOsVersion{}));
  json uploaded = session->rCall("HTTP.request", uploadUrl.get<std::string>(), upload).toJson();
  if (!hasCode(uploaded, 200))
    return failedAnswer(std::move(uploaded), "upload_file");
  return json(true);
}

json requestUserInfo(const std::string& token, const std::string& server,
                     const std::string& sessionName, const NvpOsVersionFunction& osVersion) {
  const auto session = RelayManager::getInstance().session(sessionName);
  if (!hasHttpInterface(*session))
    return json();
  const auto url = nvpServiceUrl(server, kUserInfoPath);
  if (!url)
    return json();

  json options = json::object();
  options["headers"] = serviceHeaders(token, osVersion);
  options["timeout_ms"] = kUserInfoTimeoutMs;
  const json answer = session->rCall("HTTP.request", *url, options).toJson();
  if (!hasCode(answer, 200) || !answer["data"].isText())
    return json();
  const auto info = json::parse(answer["data"].get<std::string>());
  if (!info || !(*info)["data"].isObject())
    return json();
  return (*info)["data"];
}
