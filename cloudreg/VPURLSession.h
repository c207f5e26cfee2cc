// cloudreg's HTTPS requests and responses, with the limits every request runs under.
#pragma once

#include "VPError.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct VPURLRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct VPHTTPURLResponse {
  long statusCode = 0;
  std::string body;
};

// The service's answers are small JSON documents; anything past this is not one of them.
inline constexpr std::size_t VPURLSessionMaxAnswerBytes = 4 * 1024 * 1024;
// Whole request, connection included (CLOUDREG_HTTP_TIMEOUT_MS overrides it for tests).
inline constexpr long VPURLSessionTimeoutMilliseconds = 60 * 1000;

// Ephemeral URL loading over libcurl. Every task gets a fresh easy handle: no cookie engine, no
// netrc, no stored credentials, https only, no redirects followed, certificates always verified
// (trust added only through CURL_CA_BUNDLE or SSL_CERT_FILE), a time-out for the whole request
// and a cap on the answer's body.
class VPURLSession {
 public:
  using CompletionHandler =
      std::function<void(std::optional<VPHTTPURLResponse>, std::optional<VPError>)>;

  // Returns at once; the handler runs exactly once on a new background thread with either the
  // response (whatever its status) or a transport error of VPURLSessionErrorDomain.
  static void dataTaskWithRequestCompletionHandler(VPURLRequest request, CompletionHandler handler);

  // Runs work on a new detached thread. False when no thread could be started; work has not run.
  [[nodiscard]] static bool dispatchAsync(std::function<void()> work);

  // Runs work on a new thread, or on the caller's as the last resort when none can be started,
  // so that a completion handler is never lost.
  static void dispatchAsyncOrRunNow(std::function<void()> work);

  // CURL_CA_BUNDLE, else SSL_CERT_FILE, when set and not empty.
  static std::optional<std::string> caBundleFromEnvironment();

  // The checks a request passes before any traffic; the error says why it cannot be sent.
  static std::optional<VPError> validateRequest(const VPURLRequest& request);
};
