// The plug-in's client of the cloud service: who the user is, where a job goes, its upload.
#pragma once

#include "RelayCore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The operating-system version that the client version header reports.
struct NvpOsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

// Asked once per request, so the header is built anew each time.
using NvpOsVersionFunction = std::function<NvpOsVersion()>;

// "x-vaporprint-client-version: windows-MAJOR.MINOR.BUILD".
std::string nvpClientVersionHeader(const NvpOsVersion& version);

// "https://" + server + path, built with libcurl's URL parser from a server text "host" or
// "host:port"; nullopt when the server names no plain host and port (a path, user info, a query
// or a fragment in it, an empty host, port 0 or above 65535).
std::optional<std::string> nvpServiceUrl(const std::string& server, const std::string& path);
// Each platform's half of nvpServiceUrl (NvpServiceUrl_posix.cpp, NvpServiceUrl_win.cpp): url,
// "https://" + server + path, as its URL parser takes it, for a server text free of characters
// that could move the request; nullopt when the parser refuses it.
std::optional<std::string> nvpParsedServiceUrl(const std::string& server, const std::string& url);

// Asks the service at server for an upload target for remoteName (201 required) and PUTs the file
// at localPath there (200 required) over the bus session's "HTTP" interface. The token goes only
// to the service, never to the upload URL.
// Result: the boolean true on success; the boolean false when the session has no "HTTP"
// interface; otherwise the failed answer with "task" set to "upload_target" or "upload_file". An
// upload-target answer whose "data" is no JSON text or has no text "data"."url" is a failed
// "upload_target" answer. A server text that gives no valid URL makes no request: the answer is
// {"error": ..., "task": "upload_target"}.
RelayCore::json requestUpload(const std::string& token, const std::string& server,
                              const std::wstring& localPath, const std::string& remoteName,
                              const std::string& sessionName,
                              const NvpOsVersionFunction& osVersion);

// The "data" object of the signed-in user's information (200 required), or null on any failure.
RelayCore::json requestUserInfo(const std::string& token, const std::string& server,
                                const std::string& sessionName,
                                const NvpOsVersionFunction& osVersion);

// What the plug-in takes from an "HTTP.request" answer of the service ({"code", "data" as text}):
// the upload URL of a 201 upload-target answer, and the "data" object of a 200 user-information
// answer (null otherwise). Anything else in the answer, or an answer that is no JSON text or nests
// too deeply, gives nothing.
std::optional<std::string> nvpUploadUrlFromAnswer(const RelayCore::json& answer);
RelayCore::json nvpUserInfoFromAnswer(const RelayCore::json& answer);
