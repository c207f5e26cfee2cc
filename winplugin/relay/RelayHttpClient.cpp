// The platform-free part of the bus's HTTP interface: the request's options, the masked log and the
// answer.
#include "RelayHttpClient.h"

#include "RelayHttpRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using RelayCore::json;
using RelayCore::Value;

namespace RelayHttp {

namespace {

// Spelled out as ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up
// never match.
bool isTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p)
    if (c == static_cast<unsigned char>(*p))
      return true;
  return false;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenCharacter(static_cast<unsigned char>(c));
  });
}

// CR, LF or NUL in a value would end the header early and let the rest pose as new headers.
bool isHeaderValue(std::string_view text) {
  // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  return true;
}

// "Name: value" with any blanks after the colon; nullopt when it cannot be sent as one header.
std::optional<Header> splitHeader(const std::string& line) {
  // The first colon splits the line, so "Host: a:8080" keeps "a:8080" as its value. "Host : a" is
  // refused below, since a blank is not allowed in a name.
  const auto colon = line.find(':');
  if (colon == std::string::npos)
    return std::nullopt;
  Header header{line.substr(0, colon), line.substr(colon + 1)};
  const auto start = header.value.find_first_not_of(" \t");
  // A value of nothing but blanks has no start and is erased whole. An empty value is accepted.
  header.value.erase(0, start == std::string::npos ? header.value.size() : start);
  if (!isToken(header.name) || !isHeaderValue(header.value))
    return std::nullopt;
  return header;
}

// The options as they stand; nullopt with the reason in error when refused.
std::optional<Request> readOptions(const std::vector<Value>& arguments, std::string& error) {
  Request request;
  const auto url = arguments.empty() ? std::nullopt : arguments[0].text();
  if (!url) {
    error = "request needs a URL";
    return std::nullopt;
  }
  request.url = *url;
  const json options = arguments.size() > 1 ? arguments[1].toJson() : json();
  if (!options.isNull() && !options.isObject()) {
    error = "request options must be an object";
    return std::nullopt;
  }
  if (options.containsKey("headers")) {
    if (!options["headers"].isArray()) {
      error = "headers must be an array";
      return std::nullopt;
    }
    for (const json& line : options["headers"].elements()) {
      auto header = line.isText() ? splitHeader(line.get<std::string>()) : std::nullopt;
      if (!header) {
        error = "A request header cannot be sent";
        return std::nullopt;
      }
      request.headers.push_back(std::move(*header));
    }
  }
  if (options.containsKey("postfields")) {
    if (!options["postfields"].isText()) {
      error = "postfields must be a text";
      return std::nullopt;
    }
    request.postfields = options["postfields"].get<std::string>();
  }
  request.put = options["put"].get<bool>();
  if (options.containsKey("inputfile")) {
    if (!options["inputfile"].isText()) {
      error = "inputfile must be a path";
      return std::nullopt;
    }
    request.inputfile = relayNativePath(options["inputfile"].get<std::string>());
  }
  request.noextraslash = options["noextraslash"].get<bool>();
  if (options.containsKey("timeout_ms")) {
    if (!options["timeout_ms"].isNumber() || options["timeout_ms"].get<std::int64_t>() <= 0) {
      error = "timeout_ms must be a positive number";
      return std::nullopt;
    }
    request.timeoutMs = static_cast<long>(
        std::min<std::int64_t>(options["timeout_ms"].get<std::int64_t>(), 24L * 3600 * 1000));
  }
  if (request.put && request.postfields) {
    error = "a request is either a PUT or a POST";
    return std::nullopt;
  }
  return request;
}

}  // namespace

std::optional<Request> readRequest(const std::vector<Value>& arguments, RequestLog& log,
                                   Value& refused) {
  std::string error;
  auto request = readOptions(arguments, error);
  if (!request) {
    refused = failure(log, error);
    return std::nullopt;
  }
  log.hideValuesOf(request->headers);
  return request;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Header names ignore case, so "Authorization" and "AUTHORIZATION" must both match.
bool isSecretHeader(std::string_view name) {
  const std::string lower = lowered(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie";
}

std::string answerTooLarge() {
  return "The answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
}

// The whole text must be a positive decimal number: "5s", "0" and "-3" all give the fallback, as
// does an unset or empty variable.
long limitFromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0')
    return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

// Must run before the first line about these headers is written, because logLine masks only what
// is already in secrets.
void RequestLog::hideValuesOf(const std::vector<Header>& headers) {
  for (const auto& header : headers)
    if (isSecretHeader(header.name) && !header.value.empty()) {
      // The whole value goes in before its shorter part. In the other order the token would be
      // masked first, the full value would no longer match, and the word before it would stay in
      // the log.
      secrets.push_back(header.value);
      // "Bearer TOKEN": the token alone may turn up elsewhere too.
      if (auto blank = header.value.find(' '); blank != std::string::npos)
        secrets.push_back(header.value.substr(blank + 1));
    }
}

void logLine(const RequestLog& log, std::string_view level, std::string line) {
  if (!*log.log)
    return;
  // The search goes on after the mask, which may hold the secret itself ("hidden", "e").
  constexpr std::string_view kMask = "[hidden]";
  // For the secret "e", "me" becomes "m[hidden]" and the search resumes 8 characters after the
  // match, behind the mask. Starting at the match again would find the "e" of "hidden" and never
  // end. An empty secret is skipped because it matches everywhere.
  for (const auto& secret : log.secrets)
    for (auto at = line.find(secret); !secret.empty() && at != std::string::npos;
         at = line.find(secret, at + kMask.size()))
      line.replace(at, secret.size(), kMask);
  (*log.log)->write(level, line);
}

void logHeaderBlock(const RequestLog& log, std::string_view direction, std::string_view block) {
  std::size_t start = 0;
  while (start < block.size()) {
    auto end = block.find('\n', start);
    if (end == std::string_view::npos)
      end = block.size();
    std::string line(block.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      continue;
    const auto colon = line.find(':');
    const auto space = line.find(' ');
    if (colon != std::string::npos && (space == std::string::npos || colon < space)) {
      if (isSecretHeader(std::string_view(line).substr(0, colon)))
        line = line.substr(0, colon) + ": [hidden]";
    } else if (auto query = line.find('?'); query != std::string::npos) {
      const auto version = line.rfind(' ');
      line = line.substr(0, query) +
             (version != std::string::npos && version > query ? line.substr(version) : "");
    }
    logLine(log, "DEBUG", std::string(direction) + " " + line);
  }
}

// Writes the warning and builds the error from the same text, so a caller can do both in one
// return statement.
Value failure(const RequestLog& log, const std::string& text) {
  logLine(log, "WARNING", "! " + text);
  return relayError(text);
}

Value answered(const RequestLog& log, long code, double seconds, std::uint64_t sent,
               std::string body) {
  char summary[160];
  std::snprintf(summary, sizeof summary, "status %ld in %.3f s, %llu body bytes sent, %zu received",
                code, seconds, static_cast<unsigned long long>(sent), body.size());
  logLine(log, "INFO", summary);
  json answer = json::object();
  answer["code"] = static_cast<std::int64_t>(code);
  answer["data"] = std::move(body);
  return Value(std::move(answer));
}

}  // namespace RelayHttp

// Without a file name log_ stays empty and no log object is made.
RelayHttpClient::RelayHttpClient(std::optional<std::string> logfile) {
  if (logfile)
    log_.emplace(std::move(*logfile));
}

// Method names must match exactly, case included. An unknown one gives an error value, not an
// exception.
Value RelayHttpClient::call(const std::string& method, const std::vector<Value>& arguments) {
  if (method == "request")
    return request(arguments);
  return relayError("unknown method");
}
