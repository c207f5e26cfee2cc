// cloudreg's HTTPS requests over libcurl: a fresh, locked-down handle per task, on a worker thread.
#include "VPURLSession.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void ensureGlobalInit() {
  // Once per process, before any thread uses libcurl; never cleaned up, as detached
  // tasks may still be finishing when the process ends.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

VPError sessionError(long code, std::string description) {
  return VPError{VPURLSessionErrorDomain, code, std::move(description), nullptr};
}

bool isTokenCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  for (const char* p = "!#$%&'*+-.^_`|~"; *p; ++p)
    if (c == static_cast<unsigned char>(*p))
      return true;
  return false;
}

bool isToken(const std::string& text) {
  if (text.empty())
    return false;
  for (unsigned char c : text)
    if (!isTokenCharacter(c))
      return false;
  return true;
}

// CR, LF or NUL in a value would end the header early and let the rest pose as new headers.
bool isHeaderValue(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  return true;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return i == a.size() && !b[i];
}

struct AnswerBody {
  std::string bytes;
  bool tooLarge = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* body = static_cast<AnswerBody*>(userdata);
  const std::size_t length = size * count;
  if (length > VPURLSessionMaxAnswerBytes - body->bytes.size()) {
    body->tooLarge = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  try {
    body->bytes.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

// CLOUDREG_HTTP_TIMEOUT_MS, for tests; otherwise the fixed limit.
long requestTimeoutMilliseconds() {
  if (const char* text = std::getenv("CLOUDREG_HTTP_TIMEOUT_MS")) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0)
      return value;
  }
  return VPURLSessionTimeoutMilliseconds;
}

// libcurl's message is more telling than its generic text, but it must not carry anything of
// the request that may be secret (query codes, header values, body).
std::string transportDescription(CURLcode result, const char* detail, const VPURLRequest& request) {
  const std::string message(detail);
  if (message.empty())
    return curl_easy_strerror(result);
  std::vector<std::string> secrets;
  if (auto query = request.url.find('?'); query != std::string::npos)
    secrets.push_back(request.url.substr(query + 1));
  for (const auto& header : request.headers)
    secrets.push_back(header.second);
  if (request.body)
    secrets.push_back(*request.body);
  for (const auto& secret : secrets)
    if (!secret.empty() && message.find(secret) != std::string::npos)
      return curl_easy_strerror(result);
  return message;
}

std::pair<std::optional<VPHTTPURLResponse>, std::optional<VPError>> performNow(
    const VPURLRequest& request) {
  if (auto invalid = VPURLSession::validateRequest(request))
    return {std::nullopt, std::move(invalid)};

  EasyHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl)
    return {std::nullopt, sessionError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT))};

  HeaderList headers(nullptr, curl_slist_free_all);
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (!extended)
      return false;
    headers.release();
    headers.reset(extended);
    return true;
  };
  bool hasContentType = false;
  bool headersOK = true;
  for (const auto& [name, value] : request.headers) {
    // "Name:" would remove a header; "Name;" is how libcurl sends one with an empty value.
    headersOK = headersOK && addHeader(value.empty() ? name + ";" : name + ": " + value);
    hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
  }
  // Keep libcurl from adding a form Content-Type to a bodiless POST, and from waiting on
  // "Expect: 100-continue".
  if (!hasContentType)
    headersOK = headersOK && addHeader("Content-Type:");
  headersOK = headersOK && addHeader("Expect:");
  if (!headersOK)
    return {std::nullopt,
            sessionError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY))};

  AnswerBody body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  auto set = [&result, &curl](CURLoption option, auto value) {
    if (result == CURLE_OK)
      result = curl_easy_setopt(curl.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (auto bundle = VPURLSession::caBundleFromEnvironment())
    set(CURLOPT_CAINFO, bundle->c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, appendBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  // A server that accepts and then goes silent, or trickles, must not hold the caller for ever.
  set(CURLOPT_TIMEOUT_MS, requestTimeoutMilliseconds());

  if (request.method == "GET" && !request.body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.body || request.method == "POST") {
    // libcurl reads the fields during the transfer: they must be the request's own bytes.
    static const char* const noFields = "";
    const char* fields = request.body ? request.body->data() : noFields;
    const std::size_t size = request.body ? request.body->size() : 0;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    set(CURLOPT_POSTFIELDS, fields);
    if (request.method != "POST")
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (result != CURLE_OK)
    return {std::nullopt, sessionError(result, curl_easy_strerror(result))};

  result = curl_easy_perform(curl.get());
  if (body.tooLarge)
    return {std::nullopt, sessionError(CURLE_FILESIZE_EXCEEDED, "The answer is too large")};
  if (result != CURLE_OK)
    return {std::nullopt, sessionError(result, transportDescription(result, errorBuffer, request))};

  VPHTTPURLResponse response;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.statusCode);
  response.body = std::move(body.bytes);
  return {std::move(response), std::nullopt};
}

}  // namespace

std::optional<VPError> VPURLSession::validateRequest(const VPURLRequest& request) {
  if (!isToken(request.method))
    return sessionError(CURLE_BAD_FUNCTION_ARGUMENT, "The request method cannot be sent");
  for (const auto& [name, value] : request.headers)
    if (!isToken(name) || !isHeaderValue(value))
      return sessionError(CURLE_BAD_FUNCTION_ARGUMENT, "A request header cannot be sent");

  URLHandle url(curl_url(), curl_url_cleanup);
  if (!url)
    return sessionError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  char* scheme = nullptr;
  const bool parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  const bool https = parsed && std::string(scheme) == "https";
  curl_free(scheme);
  if (!https)
    return sessionError(CURLE_URL_MALFORMAT, "The URL is not a valid https URL");
  return std::nullopt;
}

std::optional<std::string> VPURLSession::caBundleFromEnvironment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value && *value)
      return std::string(value);
  }
  return std::nullopt;
}

bool VPURLSession::dispatchAsync(std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([shared] { (*shared)(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void VPURLSession::dispatchAsyncOrRunNow(std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  if (!dispatchAsync([shared] { (*shared)(); }))
    (*shared)();
}

void VPURLSession::dataTaskWithRequestCompletionHandler(VPURLRequest request,
                                                        CompletionHandler handler) {
  ensureGlobalInit();
  auto task = std::make_shared<std::pair<VPURLRequest, CompletionHandler>>(std::move(request),
                                                                           std::move(handler));
  const bool started = dispatchAsync([task] {
    auto [response, error] = performNow(task->first);
    // The handler may let the process exit before this detached thread ends; free the TLS
    // library's per-thread state now rather than leave it to a thread-exit hook that never runs.
    OPENSSL_thread_stop();
    task->second(std::move(response), std::move(error));
  });
  if (!started)
    task->second(std::nullopt,
                 sessionError(CURLE_FAILED_INIT, "No thread could be started for the request"));
}
