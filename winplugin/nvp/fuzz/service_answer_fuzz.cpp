// What the plug-in takes from the service and the registry. Input: a selector byte, then the
// text: the body of a 201 upload-target answer, the body of a 200 user-information answer, or the
// server text of the credentials key.
#include "NvpUploadClient.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

using RelayCore::json;

namespace {

constexpr std::string_view kPath = "/api/session/user_info";

void check(bool condition) {
  if (!condition)
    std::abort();
}

json answer(std::int64_t code, std::string body) {
  json value = json::object();
  value["code"] = code;
  value["data"] = std::move(body);
  return value;
}

// A value read from an answer (so its texts are UTF-8) survives being written and read again
// unchanged.
void checkRoundTrip(const json& value) {
  const auto again = json::parse(value.stringify());
  check(again.has_value() && *again == value);
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
    return {};
  std::string result(text);
  curl_free(text);
  return result;
}

void checkServiceUrl(const std::string& server) {
  const auto built = nvpServiceUrl(server, std::string(kPath));
  if (!built)
    return;
  // The token goes to this URL: it must name the server's host and the path, nothing else.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  check(url && curl_url_set(url.get(), CURLUPART_URL, built->c_str(), 0) == CURLUE_OK);
  check(urlPart(url.get(), CURLUPART_SCHEME) == "https");
  check(!urlPart(url.get(), CURLUPART_HOST).empty());
  check(urlPart(url.get(), CURLUPART_PATH) == kPath);
  check(urlPart(url.get(), CURLUPART_USER).empty());
  check(urlPart(url.get(), CURLUPART_QUERY).empty());
  check(urlPart(url.get(), CURLUPART_FRAGMENT).empty());
  check(server.find_first_of("/?#@\\") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const json target = answer(201, text);
      const auto url = nvpUploadUrlFromAnswer(target);
      check(!url || !url->empty());
      check(!nvpUploadUrlFromAnswer(answer(200, text)));
      // A failed answer is logged whole, as JSON that reads back.
      check(json::parse(target.stringify()).has_value());
      break;
    }
    case 1: {
      const json info = nvpUserInfoFromAnswer(answer(200, text));
      check(info.isNull() || info.isObject());
      checkRoundTrip(info);
      check(nvpUserInfoFromAnswer(answer(201, text)).isNull());
      break;
    }
    default:
      checkServiceUrl(text);
  }
  return 0;
}
