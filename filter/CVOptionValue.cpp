// psfilter's typed option values: their text, number parsing and descriptions.
#include "CVOptionValue.h"

#include <limits>

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives the index of the first character that is not blank, or the text's size when there is none,
// so callers must compare it with the size before they read.
std::size_t skipBlanks(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isBlank(text[i])) {
    ++i;
  }
  return i;
}

}  // namespace

std::string CVOptionValue::description() const {
  switch (kind()) {
    case Kind::Text:
      return *textValue();
    case Kind::Integer:
      return std::to_string(*integerValue());
    case Kind::Boolean:
      return *booleanValue() ? "1" : "0";
  }
  return {};
}

std::int64_t CVIntegerValueOfText(std::string_view text) {
  std::size_t i = skipBlanks(text);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate towards the sign so that the smallest value is reachable without overflow.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (negative) {
      // Tests before multiplying, as signed overflow is undefined. At -922337203685477580 a
      // further 8 still fits and gives exactly the minimum, while a 9 returns the minimum at once.
      // The positive branch mirrors this, with 7 as the last digit that fits.
      if (value < (min + digit) / 10) {
        return min;
      }
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) {
        return max;
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// Only the first character behind the zeros decides: "007" and "-1" are true, while "00", "0.5"
// and "on" are false.
bool CVBooleanValueOfText(std::string_view text) {
  std::size_t i = skipBlanks(text);
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  while (i < text.size() && text[i] == '0') {
    ++i;
  }
  if (i == text.size()) {
    return false;
  }
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}
