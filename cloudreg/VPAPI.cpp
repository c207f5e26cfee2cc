// cloudreg's client of the cloud service: URLs from the server text, requests, decoded answers.
#include "VPAPI.h"

#include <curl/curl.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace {

// Written in lower case because performURLRequestReturningJSONWithHandler lowers the letters of
// the request's header names, but not of this constant, before comparing the two.
constexpr const char* kVersionHeaderName = "x-vaporprint-client-version";
constexpr const char* kClientVersion = "8.114.511.0";

constexpr const char* kContactError = "An error occurred while attempting to contact the server";
constexpr const char* kNotRespondingError = "Server is not responding";
constexpr const char* kUnexpectedError = "An unexpected error occured.";
// Same words as kUnexpectedError but without the final period; the token exchange reports this
// text when its answer holds no token.
constexpr const char* kUnexpectedTokenError = "An unexpected error occured";
constexpr const char* kNotURLError =
    "The upload could not be completed because the upload destination is not a URL";
constexpr const char* kUploadError = "The upload could not be completed.";

// Objects keep the order the service sent; the server listing is shown in that order.
using json = nlohmann::ordered_json;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// PrivateMethods

struct ServerParts {
  // For an IPv6 address the brackets stay part of the host, as in "[::1]".
  std::string host;
  // Empty when the server text has no port colon. A colon without leading digits gives 0 instead,
  // so "host" and "host:" lead to different URLs.
  std::optional<unsigned long> port;
};

// Plain range tests, unlike std::isalnum, do not depend on the locale and are defined for negative
// char values: a byte of a UTF-8 sequence is simply not alphanumeric.
bool isASCIIAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Accepts ASCII letters, digits, "-", "." and "_" in any arrangement, which covers IPv4 addresses
// too. A "%" is refused, so no percent escape can reach the host part of the URL.
bool isHostName(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text)
    if (!isASCIIAlphanumeric(c) && c != '-' && c != '.' && c != '_')
      return false;
  return true;
}

// Checks the brackets and the characters between them, not whether the groups form a real address.
// The minimum size of 3 turns away "[]", and a zone suffix fails on its "%".
bool isBracketedIPv6(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']')
    return false;
  for (char c : text.substr(1, text.size() - 2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
          c == '.'))
      return false;
  return true;
}

// Only host[:port] passes: anything that could name a scheme, user, path, query or fragment,
// or that IDNA mapping could turn into one, leaves no URL. The port is the leading decimal
// digits of the text after the colon, 0 when there are none.
std::optional<ServerParts> parseServer(std::string_view server) {
  std::string_view host = server;
  std::optional<std::string_view> portText;
  if (!server.empty() && server.front() == '[') {
    // For "[::1]:8443" the bracket is found at index 4, so host becomes "[::1]", rest is ":8443"
    // and portText is "8443". The address's own colons must not be taken for the port separator,
    // hence the separate branch.
    const auto close = server.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    host = server.substr(0, close + 1);
    const std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return std::nullopt;
      portText = rest.substr(1);
    }
    if (!isBracketedIPv6(host))
      return std::nullopt;
  } else {
    // The split is at the first colon. An IPv6 address without brackets therefore fails: "::1"
    // leaves an empty host, and "a:1:2" leaves the port text "1:2", whose colon the loop below
    // refuses.
    const auto colon = server.find(':');
    if (colon != std::string_view::npos) {
      host = server.substr(0, colon);
      portText = server.substr(colon + 1);
    }
    if (!isHostName(host))
      return std::nullopt;
  }

  ServerParts parts{std::string(host), std::nullopt};
  if (portText) {
    unsigned long port = 0;
    bool inDigits = true;
    for (char c : *portText) {
      // This test also covers the characters after the digits have ended. "8443x9" gives port 8443
      // and ignores "x9", while "8443/x" is refused because of the slash.
      if (!isASCIIAlphanumeric(c))
        return std::nullopt;
      if (inDigits && c >= '0' && c <= '9') {
        // The range is checked after each digit, so port is at most 65535 before this step and at
        // most 655359 after it; a long run of digits cannot overflow.
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535)
          return std::nullopt;
      } else {
        inDigits = false;
      }
    }
    parts.port = port;
  }
  return parts;
}

// Walks the text one sequence at a time: the lead byte gives the length and the first bits, each
// following byte adds six more. An empty text is valid. Callers use it before putting a token into
// a header or a file name into JSON.
bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    // The bytes C3 A9 show the decoding: C3 marks a length of 2 and leaves the bits 3, then A9
    // adds 0x29, which gives (3 << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + length > text.size())
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // An overlong sequence spends more bytes than its code point needs. C0 AF decodes to 0x2F,
    // which is below 0x80 and belongs in a single byte, so it is refused.
    const bool overlong = (length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
                          (length == 4 && codePoint < 0x10000);
    // The lead byte test lets F5 to F7 through; the upper limit catches them, since F5 alone
    // already contributes 0x140000. The last range holds the UTF-16 surrogates, such as ED A0 80
    // for D800.
    if (overlong || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Used when no URL could be built, so no request exists. The underlying error borrows curl's code
// for a malformed URL, which gives it the same domain as a session failure.
VPError invalidServerError() {
  return VPAPIErrorWithDescription(kContactError, std::make_shared<const VPError>(VPError{
                                                      VPURLSessionErrorDomain, CURLE_URL_MALFORMAT,
                                                      "The server address is invalid", nullptr}));
}

// Members of another JSON type than expected count as missing.
const json* objectMember(const json* value, const char* key) {
  // Accepting null lets lookups be chained: a missing outer member passes through as null and
  // needs a single check at the end. A top-level array ends here as well.
  if (!value || !value->is_object())
    return nullptr;
  const auto found = value->find(key);
  // The pointer leads into the caller's value and holds no copy, so it must not be used after that
  // value is moved or destroyed.
  return found != value->end() && found->is_object() ? &*found : nullptr;
}

// Returns a copy, independent of the JSON value. An empty string counts as present; null, numbers
// and other types do not.
std::optional<std::string> stringMember(const json* value, const char* key) {
  if (!value || !value->is_object())
    return std::nullopt;
  const auto found = value->find(key);
  if (found == value->end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// Objects and arrays nested deeper than this: far beyond any answer of the service. Copying,
// converting or writing a value recurses once per level, so a deeper answer is refused while it
// is parsed, before a value is built.
constexpr int kMaxAnswerDepth = 128;

// The callback keeps a reference to the flag, so the flag must outlive the parse. The outermost
// value opens at depth 0: 128 nested levels reach depth 127 and pass, and the next one opens at
// 128 and sets the flag.
json::parser_callback_t depthLimit(bool& tooDeep) {
  return [&tooDeep](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxAnswerDepth)
      tooDeep = true;
    // Once the flag is set, all later events answer false as well, so the parser drops what
    // follows instead of building it.
    return !tooDeep;
  };
}

// The sign-in page is opened in the browser: only https may come from the service, never a
// scheme that would open a file, a share or another program.
bool isSignInURL(const std::string& text) {
  URLHandle url(curl_url(), curl_url_cleanup);
  // Without a flag to guess the scheme, libcurl refuses a text that has none, so a bare host name
  // is not accepted as a sign-in URL.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return false;
  const bool https = std::string_view(scheme) == "https";
  curl_free(scheme);
  return https;
}

// Percent-encodes one query name or value, so "a&b=c" becomes "a%26b%3Dc" and cannot add or split
// pairs. Empty on failure, which makes the whole URL fail.
std::optional<std::string> escaped(const std::string& text) {
  // curl_easy_escape takes the length as an int; a larger size would not survive the cast below.
  if (text.size() > static_cast<std::size_t>(INT32_MAX))
    return std::nullopt;
  char* raw = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!raw)
    return std::nullopt;
  std::string result(raw);
  curl_free(raw);
  return result;
}

// What an answer that gave no result still tells: its status, when not a success, and the
// service's own message, for the user and the log.
struct Answer {
  long status = 0;
  std::string message;

  VPError onto(VPError error) const {
    error.httpStatus = status;
    error.serviceMessage = message;
    return error;
  }
};

// The service's message in the usual places of an error body; control characters dropped.
std::string serviceMessage(const json& value) {
  std::optional<std::string> text = stringMember(&value, "message");
  if (!text)
    text = stringMember(&value, "error");
  if (!text)
    text = stringMember(objectMember(&value, "error"), "message");
  if (!text)
    text = stringMember(&value, "error_description");
  std::string clean;
  for (char c : text.value_or(""))
    clean += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  constexpr std::size_t kMaxMessage = 500;
  if (clean.size() > kMaxMessage)
    clean.resize(kMaxMessage);
  return clean;
}

using AnswerHandler =
    std::function<void(std::optional<json>, std::optional<VPError>, const Answer& answer)>;

}  // namespace

std::shared_ptr<const VPAPI> VPAPI::APIWithServer(const std::string& server) {
  return std::make_shared<const VPAPI>(server);
}

VPAPI::VPAPI(std::string server)
    : server_(std::move(server)), versionHeaderValue_(std::string("macos-") + kClientVersion) {}

const std::string& VPAPI::server() const {
  return server_;
}

const std::string& VPAPI::versionHeaderValue() const {
  return versionHeaderValue_;
}

// Builds the URL part by part from what parseServer accepted, so the server text itself is never
// parsed as a URL. With "print-1:8443" the result is https on host print-1, port 8443, followed by
// the path and the query. Any failing step leaves the result empty.
std::optional<std::string> VPAPI::URLWithServerPathQuery(
    const std::string& server, const std::string& path,
    const std::optional<std::map<std::string, std::string>>& query) {
  const auto parts = parseServer(server);
  if (!parts)
    return std::nullopt;

  URLHandle url(curl_url(), curl_url_cleanup);
  if (!url)
    return std::nullopt;
  // The PORT part refuses 0 while the URL parser keeps it, so port 0 starts from a fixed URL.
  const bool portZero = parts->port && *parts->port == 0;
  bool ok = portZero
                ? curl_url_set(url.get(), CURLUPART_URL, "https://localhost:0/", 0) == CURLUE_OK
                : curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) == CURLUE_OK;
  // Must follow the step above: in the port 0 case setting a whole URL replaces the parts, and
  // this line then puts the real host in place of localhost while the port stays 0.
  ok = ok && curl_url_set(url.get(), CURLUPART_HOST, parts->host.c_str(), 0) == CURLUE_OK;
  if (ok && parts->port && !portZero)
    ok = curl_url_set(url.get(), CURLUPART_PORT, std::to_string(*parts->port).c_str(), 0) ==
         CURLUE_OK;
  ok = ok && curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) == CURLUE_OK;
  if (ok && query) {
    // Name and value are escaped apart: CURLU_URLENCODE on "name=value" would leave an "="
    // inside the name bare and split the pair in the wrong place.
    for (const auto& [name, value] : *query) {
      // For code = "a&b" and code2 = "c" the query grows to "code=a%26b" and then to
      // "code=a%26b&code2=c"; CURLU_APPENDQUERY supplies the "&". The pairs follow the map's
      // sorted key order, not the order in which they were written.
      const auto escapedName = escaped(name);
      const auto escapedValue = escaped(value);
      ok = ok && escapedName && escapedValue &&
           curl_url_set(url.get(), CURLUPART_QUERY, (*escapedName + "=" + *escapedValue).c_str(),
                        CURLU_APPENDQUERY) == CURLUE_OK;
    }
  }
  // On success libcurl allocates this text, and it has to be released with curl_free after the
  // copy.
  char* text = nullptr;
  if (!ok || curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

std::optional<std::string> VPAPI::URLWithServerPath(const std::string& server,
                                                    const std::string& path) {
  return URLWithServerPathQuery(server, path, std::nullopt);
}

namespace {

void performRequest(VPURLRequest request, const std::string& versionHeaderValue,
                    AnswerHandler handler);

void performMethod(const std::string& method, const std::optional<std::string>& url,
                   const std::string& versionHeaderValue, AnswerHandler handler) {
  if (!url) {
    VPURLSession::dispatchAsyncOrRunNow(
        [handler = std::move(handler)] { handler(std::nullopt, invalidServerError(), Answer{}); });
    return;
  }
  performRequest(VPURLRequest{method, *url, {}, std::nullopt}, versionHeaderValue,
                 std::move(handler));
}

AnswerHandler withoutAnswer(VPAPI::JSONHandler handler) {
  return [handler = std::move(handler)](std::optional<json> value, std::optional<VPError> error,
                                        const Answer&) {
    handler(std::move(value), std::move(error));
  };
}

}  // namespace

void VPAPI::performHTTPMethodToURLReturningJSONWithHandler(const std::string& method,
                                                           const std::optional<std::string>& url,
                                                           JSONHandler handler) const {
  performMethod(method, url, versionHeaderValue_, withoutAnswer(std::move(handler)));
}

void VPAPI::performURLRequestReturningJSONWithHandler(VPURLRequest request,
                                                      JSONHandler handler) const {
  performRequest(std::move(request), versionHeaderValue_, withoutAnswer(std::move(handler)));
}

namespace {

void performRequest(VPURLRequest request, const std::string& versionHeaderValue,
                    AnswerHandler handler) {
  // Exactly one version header, whatever the prepared request holds.
  std::erase_if(request.headers, [](const auto& header) {
    const std::string& name = header.first;
    const std::string_view expected(kVersionHeaderName);
    if (name.size() != expected.size())
      return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if (c != expected[i])
        return false;
    }
    return true;
  });
  request.headers.emplace_back(kVersionHeaderName, versionHeaderValue);

  VPURLSession::dataTaskWithRequestCompletionHandler(
      std::move(request), [handler = std::move(handler)](std::optional<VPHTTPURLResponse> response,
                                                         std::optional<VPError> error) {
        if (error || !response) {
          auto underlying = error ? std::make_shared<const VPError>(std::move(*error)) : nullptr;
          handler(std::nullopt, VPAPIErrorWithDescription(kContactError, std::move(underlying)),
                  Answer{});
          return;
        }
        // The status plays no part in the result: the body alone decides. It only tells more
        // when there is no result.
        bool tooDeep = false;
        json value = json::parse(response->body, depthLimit(tooDeep), false);
        Answer answer;
        if (response->statusCode < 200 || response->statusCode > 299)
          answer.status = response->statusCode;
        if (!tooDeep && !value.is_discarded())
          answer.message = serviceMessage(value);
        if (tooDeep) {
          handler(std::nullopt,
                  answer.onto(VPAPIErrorWithDescription(
                      kNotRespondingError,
                      std::make_shared<const VPError>(VPError{
                          VPJSONErrorDomain, 103, "The answer is nested too deeply", nullptr}))),
                  answer);
          return;
        }
        if (value.is_discarded()) {
          handler(std::nullopt,
                  answer.onto(VPAPIErrorWithDescription(
                      kNotRespondingError,
                      std::make_shared<const VPError>(VPError{
                          VPJSONErrorDomain, 101, "The answer is not valid JSON", nullptr}))),
                  answer);
          return;
        }
        if (!value.is_object() && !value.is_array()) {
          handler(std::nullopt,
                  answer.onto(VPAPIErrorWithDescription(
                      kNotRespondingError,
                      std::make_shared<const VPError>(VPError{
                          VPJSONErrorDomain, 102,
                          "The answer is neither a JSON object nor a JSON array", nullptr}))),
                  answer);
          return;
        }
        handler(std::move(value), std::nullopt, answer);
      });
}

}  // namespace

void VPAPI::obtainServerListingWithCompletionHandler(
    std::function<void(std::optional<std::vector<VPRegistrationServer>>, std::optional<VPError>)>
        handler) const {
  performMethod("GET", URLWithServerPath(server_, "/api/mobile/v2/registration_servers"),
                versionHeaderValue_,
                [handler = std::move(handler)](std::optional<json> value,
                                               std::optional<VPError> error, const Answer& answer) {
                  if (error) {
                    handler(std::nullopt, std::move(error));
                    return;
                  }
                  const json* servers = objectMember(objectMember(&*value, "data"), "servers");
                  if (!servers) {
                    handler(std::nullopt, answer.onto(VPAPIErrorWithDescription(kUnexpectedError)));
                    return;
                  }
                  std::vector<VPRegistrationServer> listing;
                  for (const auto& [code, address] : servers->items()) {
                    // An entry without a text address names no server; the others still do.
                    if (!address.is_string())
                      continue;
                    listing.push_back(VPRegistrationServer{
                        {VPAPIRegistrationServerCodeKey, code},
                        {VPAPIRegistrationServerAddressKey, address.get<std::string>()}});
                  }
                  handler(std::move(listing), std::nullopt);
                });
}

void VPAPI::requestLoginURLDataForProviderCompletionHandler(
    const std::string& provider,
    std::function<void(std::optional<std::string>, std::optional<std::string>,
                       std::optional<VPError>)>
        handler) const {
  const std::string scheme =
      server_.find("quorvel") != std::string::npos ? "quorvel" : "printdriverregistration";
  const std::map<std::string, std::string> query{
      {"provider", provider}, {"redirect", "false"}, {"scheme", scheme}};
  performMethod("GET", URLWithServerPathQuery(server_, "/api/desktop/v2/login", query),
                versionHeaderValue_,
                [handler = std::move(handler)](std::optional<json> value,
                                               std::optional<VPError> error, const Answer& answer) {
                  if (error) {
                    handler(std::nullopt, std::nullopt, std::move(error));
                    return;
                  }
                  const json* data = objectMember(&*value, "data");
                  auto code = stringMember(data, "code");
                  auto loginURL = stringMember(data, "login_url");
                  if (!code || !loginURL || !isSignInURL(*loginURL)) {
                    handler(std::nullopt, std::nullopt,
                            answer.onto(VPAPIErrorWithDescription(kUnexpectedError)));
                    return;
                  }
                  handler(std::move(code), std::move(loginURL), std::nullopt);
                });
}

void VPAPI::attemptTokenExchangeWithCode1Code2CompletionHandler(
    const std::string& code1, const std::string& code2,
    std::function<void(std::optional<std::string>, std::optional<VPError>)> handler) const {
  const std::map<std::string, std::string> query{{"code", code1}, {"code2", code2}};
  performMethod(
      "POST", URLWithServerPathQuery(server_, "/api/desktop/v2/token", query), versionHeaderValue_,
      [handler = std::move(handler)](std::optional<json> value, std::optional<VPError> error,
                                     const Answer& answer) {
        if (error) {
          handler(std::nullopt, std::move(error));
          return;
        }
        auto token = stringMember(objectMember(&*value, "data"), "token");
        if (!token) {
          handler(std::nullopt, answer.onto(VPAPIErrorWithDescription(kUnexpectedTokenError)));
          return;
        }
        handler(std::move(token), std::nullopt);
      });
}

namespace {

// The stored token must be UTF-8 text to be sent; the header check of the session keeps
// control characters out.
std::optional<VPError> bearerHeaderValue(const std::vector<unsigned char>& token,
                                         std::string& value) {
  // Built from the byte range rather than from a C string, so a zero byte does not cut the token
  // short and is still there when the header is checked.
  const std::string text(token.begin(), token.end());
  if (!isValidUTF8(text))
    return VPAPIErrorWithDescription(
        kContactError, std::make_shared<const VPError>(
                           VPError{VPURLSessionErrorDomain, CURLE_BAD_FUNCTION_ARGUMENT,
                                   "The access token is not UTF-8 text", nullptr}));
  // Written on success only; on failure the caller's string stays as it was and the returned error
  // is the whole result.
  value = "Bearer " + text;
  return std::nullopt;
}

}  // namespace

void VPAPI::obtainUploadTargetUsingTokenForFilenameCompletionHandler(
    const std::vector<unsigned char>& token, const std::string& fileName,
    std::function<void(std::optional<std::string>, std::optional<std::string>,
                       std::optional<VPError>)>
        handler) const {
  auto fail = [&handler](VPError error) {
    VPURLSession::dispatchAsyncOrRunNow([handler = std::move(handler), error = std::move(error)] {
      handler(std::nullopt, std::nullopt, error);
    });
  };
  const auto url = URLWithServerPath(server_, "/api/my_prints/v1/upload_target");
  if (!url)
    return fail(invalidServerError());
  std::string authorization;
  if (auto invalid = bearerHeaderValue(token, authorization))
    return fail(std::move(*invalid));
  // JSON text must be UTF-8; a name that is not has no faithful encoding, so nothing is sent.
  if (!isValidUTF8(fileName))
    return fail(VPAPIErrorWithDescription(
        kUploadError, std::make_shared<const VPError>(VPError{
                          VPJSONErrorDomain, 316, "The file name is not UTF-8 text", nullptr})));

  VPURLRequest request{
      "POST",
      *url,
      {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}},
      json{{"file_name", fileName}}.dump()};
  performRequest(
      std::move(request), versionHeaderValue_,
      [handler = std::move(handler)](std::optional<json> value, std::optional<VPError> error,
                                     const Answer& answer) {
        if (error) {
          handler(std::nullopt, std::nullopt, std::move(error));
          return;
        }
        const json* data = objectMember(&*value, "data");
        if (stringMember(data, "type") != "url") {
          handler(std::nullopt, std::nullopt, answer.onto(VPAPIErrorWithDescription(kNotURLError)));
          return;
        }
        auto targetURL = stringMember(data, "url");
        auto method = stringMember(data, "method");
        if (!targetURL || !method) {
          handler(std::nullopt, std::nullopt, answer.onto(VPAPIErrorWithDescription(kUploadError)));
          return;
        }
        handler(std::move(method), std::move(targetURL), std::nullopt);
      });
}

void VPAPI::obtainUserInfoUsingTokenWithCompletionHandler(
    const std::vector<unsigned char>& token,
    std::function<void(std::optional<nlohmann::json>, std::optional<VPError>)> handler) const {
  auto fail = [&handler](VPError error) {
    VPURLSession::dispatchAsyncOrRunNow(
        [handler = std::move(handler), error = std::move(error)] { handler(std::nullopt, error); });
  };
  const auto url = URLWithServerPath(server_, "/api/session/user_info");
  if (!url)
    return fail(invalidServerError());
  std::string authorization;
  if (auto invalid = bearerHeaderValue(token, authorization))
    return fail(std::move(*invalid));

  VPURLRequest request{
      "GET",
      *url,
      {{"Content-Type", "application/json"}, {"Authorization", std::move(authorization)}},
      std::nullopt};
  performRequest(
      std::move(request), versionHeaderValue_,
      [handler = std::move(handler)](std::optional<json> value, std::optional<VPError> error,
                                     const Answer& answer) {
        if (error) {
          handler(std::nullopt, std::move(error));
          return;
        }
        const json* data = objectMember(&*value, "data");
        if (!data) {
          handler(std::nullopt, answer.onto(VPAPIErrorWithDescription(kUnexpectedError)));
          return;
        }
        handler(nlohmann::json(*data), std::nullopt);
      });
}
