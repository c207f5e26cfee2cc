// The plug-in's service client: user information, an upload target and the upload, over the bus.
#include "NvpUploadClient.h"

#include "RelayManager.h"

using RelayCore::json;

namespace {

constexpr const char* kUploadTargetPath = "/api/my_prints/v1/upload_target";
constexpr const char* kUserInfoPath = "/api/session/user_info";
// The job's set-up, and so its printing, waits for the user information: never long.
constexpr std::int64_t kUserInfoTimeoutMs = 5000;
// The only answers the service's requests count as success: HTTP's 201 Created for an upload
// target, 200 OK for the upload and the user information.
constexpr std::int64_t kCreated = 201;
constexpr std::int64_t kOk = 200;

// An answer of another type than boolean counts as no interface, so get<bool> is reached only for
// a value that holds one.
bool hasHttpInterface(RelaySession& session) {
  const json answer = session.rCall("RELAY.hasInterface", "HTTP").toJson();
  return answer.isBoolean() && answer.get<bool>();
}

// The type test comes before get, so a code held as text, even "201", is a mismatch and is not
// converted.
bool hasCode(const json& answer, std::int64_t code) {
  return answer["code"].isNumber() && answer["code"].get<std::int64_t>() == code;
}

json failedAnswer(json answer, const char* task) {
  // Only an object can take the "task" key; another kind of answer is dropped for an empty object,
  // and the caller then gets the task alone.
  if (!answer.isObject())
    answer = json::object();
  answer["task"] = task;
  return answer;
}

// The three headers of a request to the service, in the order it expects them.
json serviceHeaders(const std::string& token, const std::string& versionHeader) {
  json headers = json::array();
  headers.push_back("Content-Type: application/json");
  headers.push_back("Authorization: Bearer " + token);
  headers.push_back(versionHeader);
  return headers;
}

std::string versionHeaderOf(const NvpOsVersionFunction& osVersion) {
  return nvpClientVersionHeader(osVersion ? osVersion() : NvpOsVersion{});
}

}  // namespace

// Version 10, 0, 19045 ends the header with "windows-10.0.19045".
std::string nvpClientVersionHeader(const NvpOsVersion& version) {
  return "x-vaporprint-client-version: windows-" + std::to_string(version.major) + "." +
         std::to_string(version.minor) + "." + std::to_string(version.build);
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
  const std::string versionHeader = versionHeaderOf(osVersion);
  json options = json::object();
  options["headers"] = serviceHeaders(token, versionHeader);
  options["postfields"] = body.stringify();
  json answer = session->rCall("HTTP.request", *targetUrl, options).toJson();
  if (!hasCode(answer, kCreated))
    return failedAnswer(std::move(answer), "upload_target");

  // A 201 without a usable URL is a failed upload like any other; the job waits.
  const auto uploadUrl = nvpUploadUrlFromAnswer(answer);
  if (!uploadUrl)
    return failedAnswer(std::move(answer), "upload_target");

  // Only the version header: the token belongs to the service, not to the upload URL.
  json upload = json::object();
  upload["put"] = true;
  upload["inputfile"] = localPath;
  upload["noextraslash"] = true;
  upload["headers"] = json::array();
  upload["headers"].push_back(versionHeader);
  json uploaded = session->rCall("HTTP.request", *uploadUrl, upload).toJson();
  if (!hasCode(uploaded, kOk))
    return failedAnswer(std::move(uploaded), "upload_file");
  return json(true);
}

json requestUserInfo(const std::string& token, const std::string& server,
                     const std::string& sessionName, const NvpOsVersionFunction& osVersion) {
  const auto session = RelayManager::getInstance().session(sessionName);
  // Null is enough here: prepareJob only looks for "email" in the result, so the job goes on
  // without the user's name.
  if (!hasHttpInterface(*session))
    return json();
  const auto url = nvpServiceUrl(server, kUserInfoPath);
  if (!url)
    return json();

  json options = json::object();
  options["headers"] = serviceHeaders(token, versionHeaderOf(osVersion));
  options["timeout_ms"] = kUserInfoTimeoutMs;
  return nvpUserInfoFromAnswer(session->rCall("HTTP.request", *url, options).toJson());
}

std::optional<std::string> nvpUploadUrlFromAnswer(const json& answer) {
  if (!hasCode(answer, kCreated) || !answer["data"].isText())
    return std::nullopt;
  const auto target = json::parse(answer["data"].get<std::string>());
  if (!target)
    return std::nullopt;
  const json& url = (*target)["data"]["url"];
  if (!url.isText() || url.get<std::string>().empty())
    return std::nullopt;
  return url.get<std::string>();
}

json nvpUserInfoFromAnswer(const json& answer) {
  if (!hasCode(answer, kOk) || !answer["data"].isText())
    return json();
  const auto info = json::parse(answer["data"].get<std::string>());
  if (!info || !(*info)["data"].isObject())
    return json();
  return (*info)["data"];
}
