// The server text of the registration (host or host:port) and the query of a request, as the
// REST client builds its URLs from them. Input: server NUL code1 NUL code2.
#include "VPAPI.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition)
    std::abort();
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
    return {};
  std::string result(text);
  curl_free(text);
  return result;
}

std::string unescaped(const std::string& text) {
  int length = 0;
  char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  check(raw != nullptr);
  std::string result(raw, static_cast<std::size_t>(length));
  curl_free(raw);
  return result;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The host as a URL carries it: libcurl writes numeric hosts such as "11" as the IPv4 address
// they stand for.
std::string asURLHost(const std::string& host) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  check(url &&
        curl_url_set(url.get(), CURLUPART_URL, ("https://" + host + "/").c_str(), 0) == CURLUE_OK);
  return urlPart(url.get(), CURLUPART_HOST);
}

std::string_view nextField(std::string_view& rest) {
  const auto end = rest.find('\0');
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string server(nextField(rest));
  const std::map<std::string, std::string> query{{"code", std::string(nextField(rest))},
                                                 {"code2", std::string(nextField(rest))}};

  const auto built = VPAPI::URLWithServerPathQuery(server, "/api/desktop/v2/token", query);
  if (!built)
    return 0;
  // The codes travel to this URL: the server's host over https, the path, and the query alone.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  check(url && curl_url_set(url.get(), CURLUPART_URL, built->c_str(), 0) == CURLUE_OK);
  check(urlPart(url.get(), CURLUPART_SCHEME) == "https");
  check(urlPart(url.get(), CURLUPART_PATH) == "/api/desktop/v2/token");
  check(urlPart(url.get(), CURLUPART_USER).empty());
  check(urlPart(url.get(), CURLUPART_FRAGMENT).empty());
  const std::string host = urlPart(url.get(), CURLUPART_HOST);
  check(!host.empty());
  if (server.front() != '[')
    check(lower(host) == lower(asURLHost(server.substr(0, server.find(':')))));

  // Exactly the two parameters, each value back as it was given.
  std::map<std::string, std::string> sent;
  const std::string queryText = urlPart(url.get(), CURLUPART_QUERY);
  for (std::string_view left = queryText; !left.empty();) {
    const auto amp = left.find('&');
    const std::string_view pair = left.substr(0, amp);
    left = amp == std::string_view::npos ? std::string_view() : left.substr(amp + 1);
    const auto eq = pair.find('=');
    check(eq != std::string_view::npos);
    check(sent.emplace(unescaped(std::string(pair.substr(0, eq))),
                       unescaped(std::string(pair.substr(eq + 1))))
              .second);
  }
  check(sent == query);
  return 0;
}
