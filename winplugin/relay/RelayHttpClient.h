#pragma once

#include "RelayInterface.h"
#include "RelayLogFile.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

// "RelayHttpClient": "request" (URL, options) over libcurl: https only, certificates always
// verified (the system's trust store, or the file named by CURL_CA_BUNDLE, else SSL_CERT_FILE), no
// redirects, no cookies, no netrc. Connections stay open between the requests of one client.
// Limits: 10 s to connect (WKRELAY_CONNECT_TIMEOUT_MS), 30 s without progress
// (WKRELAY_STALL_TIMEOUT_MS, whole seconds), 4 MiB of answer body. Options: "headers" (lines
// "Name: value", sent in order), "postfields" (text: a POST), "put" (true: a PUT whose body is
// streamed from "inputfile", a path), "noextraslash" (true: the URL goes out exactly as given;
// otherwise libcurl's URL parser normalises it), "timeout_ms" (a limit for the whole request).
// Anything else is a GET. The answer is {"code": status, "data": body}; a request that is refused,
// fails in transfer or passes a limit gives {"error": text} without "code".
// With "cfg": {"logfile": PATH} every request is written to that connection log: request and
// status lines, header names in wire order, transfer notes; the values of "Authorization",
// "Proxy-Authorization", "Cookie" and "Set-Cookie" never, nor the URL's query.
class RelayHttpClient : public RelayInterface {
 public:
  explicit RelayHttpClient(std::optional<std::string> logfile);
  ~RelayHttpClient() override;
  RelayHttpClient(const RelayHttpClient&) = delete;
  RelayHttpClient& operator=(const RelayHttpClient&) = delete;

  RelayCore::Value call(const std::string& method,
                        const std::vector<RelayCore::Value>& arguments) override;

 private:
  RelayCore::Value request(const std::vector<RelayCore::Value>& arguments) const;
  void* takeHandle() const;  // a libcurl easy handle, reset; nullptr when none can be made
  void giveBack(void* handle) const;

  std::optional<RelayLogFile> log_;
  mutable std::mutex mutex_;
  mutable std::vector<void*> idle_;
};
