#pragma once

#include "RelayInterface.h"
#include "RelayLogFile.h"

#include <optional>
#include <string>
#include <vector>

// "RelayHttpClient": "request" (URL, options). On Linux over libcurl with a fresh easy handle per
// request: https only, certificates always verified (the system's trust store, or the file named
// by CURL_CA_BUNDLE, else SSL_CERT_FILE), no redirects, no cookies, no netrc, libcurl's default
// time-outs. On Windows over WinHTTP with a fresh session per request: https only, certificates
// checked against the current user's and the machine's trust stores, no redirects, no cookies,
// 30 s to connect, 60 s without progress, an answer body of at most 4 MiB. Options: "headers"
// (lines "Name: value", sent in order), "postfields" (text: a POST), "put" (true: a PUT whose body
// is streamed from "inputfile", a path), "noextraslash" (true: the URL goes out exactly as given;
// otherwise libcurl's URL parser normalises it). Anything else is a GET. The answer is {"code":
// status, "data": body}; a request that is refused or fails in transfer gives {"error": text}
// without "code". With "cfg": {"logfile": PATH} every request is written to that connection log:
// request and status lines, header names in wire order, transfer notes; the values of
// "Authorization", "Proxy-Authorization", "Cookie" and "Set-Cookie" never, nor the URL's query.
class RelayHttpClient : public RelayInterface {
 public:
  explicit RelayHttpClient(std::optional<std::string> logfile);

  RelayCore::Value call(const std::string& method,
                        const std::vector<RelayCore::Value>& arguments) override;

 private:
  RelayCore::Value request(const std::vector<RelayCore::Value>& arguments) const;

  std::optional<RelayLogFile> log_;
};
