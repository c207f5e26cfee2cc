// cloudreg's error descriptions: the full chain of an error and the translated texts.
#include "VPError.h"

#include <utility>

// Calls itself for the wrapped error, so the chain prints outermost first, each error in the
// braces of the one around it, and ends where underlying is null.
std::string VPError::fullDescription() const {
  std::string text =
      "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
  if (httpStatus != 0)
    text += " HTTPStatus=" + std::to_string(httpStatus);
  if (!serviceMessage.empty())
    text += " ServiceMessage=\"" + serviceMessage + "\"";
  if (underlying)
    text += " UnderlyingError={" + underlying->fullDescription() + "}";
  return text;
}

// Null gives an empty string, because constructing a std::string from null is undefined.
std::string VPLocalized(const char* english) {
  return english ? std::string(english) : std::string();
}

VPError VPAPIErrorWithDescription(const char* english, std::shared_ptr<const VPError> underlying) {
  return VPError{VPAPIErrorDomain, VPAPIErrorCode, VPLocalized(english), std::move(underlying)};
}
