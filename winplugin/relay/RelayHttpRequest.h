// What the bus's HTTP client does alike on every platform: reading a request's options, and a
// connection log that never shows a secret header value.
#pragma once

#include "RelayInterface.h"
#include "RelayLogFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RelayHttp {

// Limits of every request, alike on every platform; WKRELAY_CONNECT_TIMEOUT_MS and
// WKRELAY_STALL_TIMEOUT_MS let tests shorten the first two.
constexpr long kConnectTimeoutMs = 10'000;  // connection and TLS handshake
constexpr long kStallTimeoutMs = 30'000;    // no byte sent or received
// The service answers with small JSON texts: an answer body past this is none of its answers, and
// the request fails.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The error of a request whose answer passed kMaxAnswerBytes.
std::string answerTooLarge();

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;  // names and values that can go out as they are
  std::optional<std::string> postfields;
  bool put = false;
  std::optional<std::string> inputfile;  // a native path
  bool noextraslash = false;
  long timeoutMs = 0;  // the whole request; 0: only the connect and stall limits
};

struct RequestLog;

// The arguments of "request" (URL, options), with the values of its secret headers kept in log so
// that no line shows them; nullopt when refused, the reason logged and in refused as the call's
// error.
std::optional<Request> readRequest(const std::vector<RelayCore::Value>& arguments, RequestLog& log,
                                   RelayCore::Value& refused);

std::string lowered(std::string_view text);
bool isSecretHeader(std::string_view name);
// A positive whole number from the environment variable, else fallback.
long limitFromEnvironment(const char* name, long fallback);

// One request's lines in the connection log, if the client has one.
struct RequestLog {
  const std::optional<RelayLogFile>* log = nullptr;
  std::vector<std::string> secrets;  // header values that must not reach the log

  // Takes the values of the request's secret headers, so that no line shows them.
  void hideValuesOf(const std::vector<Header>& headers);
};

void logLine(const RequestLog& log, std::string_view level, std::string line);
// Header lines as they go out (">") or come in ("<"), one per line of block: secret values hidden
// and the request target's query left out.
void logHeaderBlock(const RequestLog& log, std::string_view direction, std::string_view block);
// Logs text as a warning and gives it back as the call's error.
RelayCore::Value failure(const RequestLog& log, const std::string& text);
// The call's answer {"code", "data"} after a summary line in the log.
RelayCore::Value answered(const RequestLog& log, long code, double seconds, std::uint64_t sent,
                          std::string body);

}  // namespace RelayHttp
