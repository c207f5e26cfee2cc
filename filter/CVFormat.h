// printf-like formatting with option values as arguments, for header lines and log messages.
#pragma once

#include "CVOptionValue.h"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// One value for CVFormatString. An absent value (none) prints as "(null)" for %@ and %s.
class CVFormatArgument {
 public:
  CVFormatArgument(std::nullopt_t) {}
  CVFormatArgument(const char* text) {
    if (text != nullptr) {
      _value = std::string(text);
    }
  }
  CVFormatArgument(std::string_view text) : _value(std::string(text)) {}
  CVFormatArgument(const std::string& text) : _value(text) {}
  CVFormatArgument(const CVOptionValue& value);
  CVFormatArgument(const std::optional<CVOptionValue>& value);
  CVFormatArgument(const std::optional<std::string>& text) {
    if (text) {
      _value = *text;
    }
  }
  // Initialised in place: assigning in the body trips GCC's -Wmaybe-uninitialized under ASan.
  template <std::integral T>
  CVFormatArgument(T number) : _value(widen(number)) {}
  CVFormatArgument(double number) : _value(number) {}

  bool isNone() const { return std::holds_alternative<std::monostate>(_value); }
  std::string text() const;             // %@ and %s
  std::int64_t signedValue() const;     // %d, %i, %ld, %lld
  std::uint64_t unsignedValue() const;  // %u, %lu, %llu, %zu
  double doubleValue() const;           // %f

 private:
  using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double>;
  template <std::integral T>
  static Value widen(T number) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(number);
    } else {
      return static_cast<std::uint64_t>(number);
    }
  }
  Value _value;
};

// printf-like formatting with the placeholders the filter uses: %@ (a value's text), %s, %d, %i,
// %u with the l, ll and z length letters, %f (six decimals) and %%. A placeholder without a value
// prints as an absent value; anything else is copied as it stands.
std::string CVFormatString(std::string_view format, std::span<const CVFormatArgument> arguments);

template <class... Args>
std::string CVFormat(std::string_view format, const Args&... args) {
  const CVFormatArgument arguments[] = {CVFormatArgument(args)..., CVFormatArgument(std::nullopt)};
  return CVFormatString(format, std::span<const CVFormatArgument>(arguments, sizeof...(Args)));
}
