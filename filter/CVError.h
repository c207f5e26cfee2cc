// psfilter's error record: domain, code, readable text and its underlying cause.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// An error record: where it comes from, its code, a readable text and what caused it.
struct CVError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::shared_ptr<const CVError> underlyingError;

  static CVError make(std::string domain, std::int64_t code, std::string description,
                      std::shared_ptr<const CVError> underlying = nullptr) {
    return CVError{std::move(domain), code, std::move(description), std::move(underlying)};
  }
};

// The general domain of errors that do not belong to one class.
inline constexpr const char* CVGeneralErrorDomain = "NSCocoaErrorDomain";
