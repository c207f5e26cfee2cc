// One typed job setting (text, integer or boolean) as psfilter holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// One typed job setting. The kind is fixed when the value is made; use the named makers, as a
// plain literal would otherwise pick the wrong kind.
class CVOptionValue {
 public:
  enum class Kind { Text, Integer, Boolean };

  static CVOptionValue text(std::string value) { return CVOptionValue(std::move(value)); }
  static CVOptionValue integer(std::int64_t value) { return CVOptionValue(value); }
  static CVOptionValue boolean(bool value) { return CVOptionValue(value); }

  Kind kind() const { return static_cast<Kind>(_value.index()); }
  bool isText() const { return kind() == Kind::Text; }
  bool isInteger() const { return kind() == Kind::Integer; }
  bool isBoolean() const { return kind() == Kind::Boolean; }

  // The text, or nullptr for a number or a boolean.
  const std::string* textValue() const { return std::get_if<std::string>(&_value); }
  // The integer, or nullptr for text or a boolean.
  const std::int64_t* integerValue() const { return std::get_if<std::int64_t>(&_value); }
  // The boolean, or nullptr for text or a number.
  const bool* booleanValue() const { return std::get_if<bool>(&_value); }

  // The value as it reads in a log or job-control line; a boolean reads 1 or 0.
  std::string description() const;

  bool operator==(const CVOptionValue&) const = default;

 private:
  explicit CVOptionValue(std::string value) : _value(std::move(value)) {}
  explicit CVOptionValue(std::int64_t value) : _value(value) {}
  explicit CVOptionValue(bool value) : _value(value) {}

  std::variant<std::string, std::int64_t, bool> _value;
};

// Integer value of a text: blanks, a sign, the longest run of digits; 0 when none; saturating.
std::int64_t CVIntegerValueOfText(std::string_view text);

// Boolean value of a text: blanks, a sign, zeros, then Y, y, T, t or 1 to 9 means true.
bool CVBooleanValueOfText(std::string_view text);
