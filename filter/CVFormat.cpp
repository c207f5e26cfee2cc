// psfilter's printf-like formatting of option values into header lines and messages.
#include "CVFormat.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

std::string shortestDouble(double number) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
  if (error != std::errc()) {
    return {};
  }
  // to_chars writes no terminating null, so the end pointer sets the length. The result is the
  // shortest text that reads back as the same number, so 0.1 stays "0.1".
  return std::string(buffer, end);
}

}  // namespace

CVFormatArgument::CVFormatArgument(const CVOptionValue& value) {
  switch (value.kind()) {
    case CVOptionValue::Kind::Text:
      _value = *value.textValue();
      break;
    case CVOptionValue::Kind::Integer:
      _value = *value.integerValue();
      break;
    case CVOptionValue::Kind::Boolean:
      // Stored as a number, so a true value prints as 1 under both %@ and %d.
      _value = static_cast<std::int64_t>(*value.booleanValue() ? 1 : 0);
      break;
  }
}

CVFormatArgument::CVFormatArgument(const std::optional<CVOptionValue>& value) {
  if (value) {
    *this = CVFormatArgument(*value);
  }
}

std::string CVFormatArgument::text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "(null)"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(std::uint64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return shortestDouble(d); }
  };
  return std::visit(Visitor{}, _value);
}

std::int64_t CVFormatArgument::signedValue() const {
  struct Visitor {
    std::int64_t operator()(std::monostate) const { return 0; }
    std::int64_t operator()(const std::string& s) const { return CVIntegerValueOfText(s); }
    std::int64_t operator()(std::int64_t n) const { return n; }
    std::int64_t operator()(std::uint64_t n) const { return static_cast<std::int64_t>(n); }
    std::int64_t operator()(double d) const {
      // The fraction is dropped, so 2.9 gives 2 and -2.9 gives -2. NaN and infinity have no
      // integer value and become 0.
      return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
    }
  };
  return std::visit(Visitor{}, _value);
}

std::uint64_t CVFormatArgument::unsignedValue() const {
  // An unsigned value is returned directly; all other kinds go through signedValue, where a
  // negative number wraps: -1 becomes 18446744073709551615.
  if (const auto* n = std::get_if<std::uint64_t>(&_value)) {
    return *n;
  }
  return static_cast<std::uint64_t>(signedValue());
}

double CVFormatArgument::doubleValue() const {
  if (const auto* d = std::get_if<double>(&_value)) {
    return *d;
  }
  if (const auto* n = std::get_if<std::uint64_t>(&_value)) {
    return static_cast<double>(*n);
  }
  if (const auto* s = std::get_if<std::string>(&_value)) {
    double d = 0;
    // Only a leading number is read and the rest is ignored: "12.5pt" gives 12.5, while "abc"
    // leaves the 0 set above. The locale plays no part.
    std::from_chars(s->data(), s->data() + s->size(), d);
    return d;
  }
  return static_cast<double>(signedValue());
}

std::string CVFormatString(std::string_view format, std::span<const CVFormatArgument> arguments) {
  static const CVFormatArgument none(std::nullopt);
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  auto take = [&]() -> const CVFormatArgument& {
    // A directive beyond the last argument gets the shared empty one instead of reading past the
    // span; surplus arguments are ignored.
    return next < arguments.size() ? arguments[next++] : none;
  };

  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    if (j < format.size() && format[j] == '@') {
      out += take().text();
      i = j;
      continue;
    }
    // Length modifiers are skipped because each argument knows its own type, so %lu and %u behave
    // alike.
    while (j < format.size() && (format[j] == 'l' || format[j] == 'z')) {
      ++j;
    }
    if (j >= format.size()) {
      // A directive cut off by the end of the format is copied as it stands: "50%" stays "50%".
      out.append(format.substr(i));
      break;
    }
    switch (format[j]) {
      case 's':
        out += take().text();
        break;
      case 'd':
      case 'i':
        out += std::to_string(take().signedValue());
        break;
      case 'u':
        out += std::to_string(take().unsignedValue());
        break;
      case 'f': {
        char buffer[512];
        const int length = std::snprintf(buffer, sizeof buffer, "%f", take().doubleValue());
        if (length > 0) {
          // snprintf returns the length it wanted to write, so the count is capped at what the
          // buffer can hold without its null.
          out.append(buffer,
                     std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
        }
        break;
      }
      default:
        // An unknown directive is copied and takes no argument. Widths are not supported: for
        // "%5d" this appends "%5", and the "d" follows as ordinary text.
        out.append(format.substr(i, j - i + 1));
        break;
    }
    // j is the directive's last character; the loop's increment then steps past it.
    i = j;
  }
  return out;
}
