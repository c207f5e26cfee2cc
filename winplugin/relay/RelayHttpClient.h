// The bus's HTTP interface: https-only requests with bounded answers for the plug-in.
#pragma once

#include "RelayInterface.h"
#include "RelayLogFile.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

// "RelayHttpClient": "request" (URL, options): https only, no redirects, no cookies, an answer body
// of at most 4 MiB. On Linux over libcurl: certificates always verified (the system's trust store,
// or the file named by CURL_CA_BUNDLE, else SSL_CERT_FILE), no netrc, connections kept open between
// the requests of one client, 10 s to connect (WKRELAY_CONNECT_TIMEOUT_MS) and 30 s without
// progress (WKRELAY_STALL_TIMEOUT_MS, whole seconds). On Windows over WinHTTP with one session per
// client, whose connections are kept open: certificates checked against the current user's and the
// machine's trust stores, the same limits and variables (the stall limit to the millisecond).
// Options: "headers" (lines "Name: value", sent in order),
// "postfields" (text: a POST), "put" (true: a PUT whose body is streamed from "inputfile", a path),
// "noextraslash" (true: the URL goes out exactly as given; otherwise libcurl's URL parser
// normalises it), "timeout_ms" (a limit for the whole request). Anything else is a GET. The
// answer is {"code": status, "data": body}; a request that is refused, fails in transfer or passes
// a limit gives {"error": text} without "code".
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
  // Linux: a libcurl easy handle, reset; Windows: the WinHTTP session. nullptr when none can be
  // made.
  void* takeHandle() const;
  void giveBack(void* handle) const;

  std::optional<RelayLogFile> log_;
  mutable std::mutex mutex_;
  mutable std::vector<void*> idle_;
};
