// cloudreg's error value: domain, code, description and the underlying error it wraps.
#pragma once

#include <memory>
#include <string>

inline constexpr const char* VPAPIErrorDomain = "com.corvana.pdes.k4.api";
inline constexpr long VPAPIErrorCode = 4097;

// Domains of the underlying errors: transport failures (code = the libcurl result) and
// requests that could not be formed, and answers that could not be decoded or encoded.
inline constexpr const char* VPURLSessionErrorDomain = "com.corvana.pdes.k4.urlsession";
inline constexpr const char* VPJSONErrorDomain = "com.corvana.pdes.k4.json";

struct VPError {
  std::string domain;
  long code = 0;
  std::string description;
  std::shared_ptr<const VPError> underlying;  // transport / decoding error, or null
  // Of an answer that did not give what was asked: its HTTP status (0 without an answer) and the
  // service's own message, when the body held one.
  long httpStatus = 0;
  std::string serviceMessage = {};

  // "Error Domain=<domain> Code=<code> \"<description>\"", then " HTTPStatus=<status>" and
  // " ServiceMessage=\"<message>\"" when known, then " UnderlyingError={...}" when there is one.
  // Descriptions never hold request headers, tokens or codes.
  std::string fullDescription() const;
};

// String-table lookup keyed by the English text; the English text is the fallback.
std::string VPLocalized(const char* english);

// An error of the API domain whose description is looked up by its English text.
VPError VPAPIErrorWithDescription(const char* english,
                                  std::shared_ptr<const VPError> underlying = nullptr);
