// PostScript string and number literals from UTF-8 and doubles, and number parsing.
#include "PostScriptText.h"

#include <charconv>
#include <cmath>

namespace {

// The next code point of UTF-8 text, or none for a malformed sequence (one byte is skipped).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
  // The position moves past the lead byte before anything is checked, so the loop in
  // PostScriptString advances even on malformed text.
  const auto lead = static_cast<unsigned char>(text[at++]);
  if (lead < 0x80) {
    return lead;
  }
  int extra = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  for (int i = 0; i < extra; ++i) {
    // A byte that does not continue the sequence is left unread and starts the next code point:
    // the bytes C3 41 come out as "?A", not as a single "?".
    if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    // Each continuation byte adds its low six bits. For C3 A9 the lead leaves 3, and 3 * 64 + 41
    // gives 233, the Latin-1 code E9.
    value = (value << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
  }
  return value;
}

}  // namespace

std::string PostScriptString(std::string_view utf8) {
  std::string out = "(";
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto codePoint = nextCodePoint(utf8, at);
    const unsigned char byte =
        codePoint && *codePoint <= 0xFF ? static_cast<unsigned char>(*codePoint) : '?';
    if (byte == '(' || byte == ')' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte >= 0x7F) {
      // The octal form is always three digits, so a digit that follows in the text cannot be taken
      // as part of the escape. Byte E9 becomes \351.
      const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                            static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
      out.append(octal, sizeof octal);
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += ')';
  return out;
}

std::string PostScriptNumber(double value) {
  // Infinity and NaN would be spelled as words, which PostScript does not read as numbers, so they
  // become zero.
  if (!std::isfinite(value)) {
    value = 0;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  // Fixed notation writes out each digit before the point, so a huge value such as 1e70 does not
  // fit the buffer and also becomes 0.
  if (result.ec != std::errc()) {
    return "0";
  }
  return std::string(buffer, result.ptr);
}

std::optional<double> ParseNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped here.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12pt" parses as 12 but stops at the "p", and is refused.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<double>> ParseNumberList(std::string_view text, std::size_t count) {
  std::vector<double> numbers;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma the length is npos and the rest of the text is taken. An empty field is no
    // number, so "1,,2" and "1,2," both give none.
    const auto number = ParseNumber(text.substr(0, comma));
    if (!number) {
      return std::nullopt;
    }
    numbers.push_back(*number);
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  if (numbers.size() != count) {
    return std::nullopt;
  }
  return numbers;
}
