// The bus's JSON value and its UTF-8 and wide text conversions.
#include "RelayCore.h"

#include "RelayJson.h"

#include <cmath>
#include <limits>

namespace RelayCore {

namespace {

// One null shared by all failed reads. It lives until the program ends, so the const lookups can
// return a reference to it.
const json& nullValue() {
  static const json value;
  return value;
}

// Writes one code point as one to four bytes and checks nothing: narrowFromWide has replaced
// surrogates and values above 0x10FFFF before calling. U+20AC, for example, takes the three-byte
// branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string narrowFromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<char32_t>(text[i]);
    // A 16-bit wchar_t (Windows) holds UTF-16: a surrogate pair is one code point.
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
        const auto low = static_cast<char32_t>(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each half carries 10 bits above the base 0x10000: D83D DE00 gives 0x10000 + 0xF400 +
          // 0x200 = 0x1F600. The extra step of i skips the low half, which would otherwise be read
          // again as a lone surrogate.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    // What is still a surrogate here had no partner. Where wchar_t is 32 bits wide, surrogates are
    // never joined and each becomes U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      c = 0xFFFD;
    appendUtf8(out, c);
  }
  return out;
}

std::wstring wideFromNarrow(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Stays 0 for a byte that cannot start a sequence, such as a stray continuation byte, and so
    // marks it invalid.
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      c = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      c = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      c = lead & 0x07;
      minimum = 0x10000;
    }
    // The length is checked before the loop reads on, so a sequence cut off by the end of the text
    // is never read past it.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    valid = valid && c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    // Only one byte is given up per failure, so a valid character right after a broken lead byte
    // survives. E2 82 at the end of a text gives two U+FFFD, one for each byte.
    if (!valid) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;  // resynchronise at the next byte
      continue;
    }
    if (sizeof(wchar_t) == 2 && c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

// A null pointer becomes an empty text, not a JSON null.
json::json(const wchar_t* text) : value_(narrowFromWide(text ? text : L"")) {}
json::json(const std::wstring& text) : value_(narrowFromWide(text)) {}

// Members sit in a vector and are searched in order. Adding one may move the others, so a
// reference returned earlier must not be used after a new name is added.
json& json::operator[](std::string_view name) {
  if (isNull())
    value_ = Object{};
  auto* object = std::get_if<Object>(&value_);
  if (!object) {
    // One spare value per thread, set back to null on each such call. That drops whatever was
    // written to it before, so the reference is good only until the next one.
    thread_local json detached;
    detached = json();
    return detached;
  }
  for (auto& member : *object)
    if (member.first == name)
      return member.second;
  object->emplace_back(std::string(name), json());
  return object->back().second;
}

// Chosen only for a const value. The same lookup on a non-const one adds the missing member and
// turns a null into an object.
const json& json::operator[](std::string_view name) const {
  if (const auto* object = std::get_if<Object>(&value_))
    for (const auto& member : *object)
      if (member.first == name)
        return member.second;
  return nullValue();
}

const json& json::at(std::size_t index) const {
  if (const auto* array = std::get_if<Array>(&value_); array && index < array->size())
    return (*array)[index];
  return nullValue();
}

void json::push_back(json value) {
  if (isNull())
    value_ = Array{};
  if (auto* array = std::get_if<Array>(&value_))
    array->push_back(std::move(value));
}

bool json::containsKey(std::string_view name) const {
  if (const auto* object = std::get_if<Object>(&value_))
    for (const auto& member : *object)
      if (member.first == name)
        return true;
  return false;
}

bool json::erase(std::string_view name) {
  if (auto* object = std::get_if<Object>(&value_))
    for (auto it = object->begin(); it != object->end(); ++it)
      if (it->first == name) {
        // Erasing invalidates the iterator, so the loop must end here. The members behind move up
        // and keep their order.
        object->erase(it);
        return true;
      }
  return false;
}

std::size_t json::size() const {
  if (const auto* object = std::get_if<Object>(&value_))
    return object->size();
  if (const auto* array = std::get_if<Array>(&value_))
    return array->size();
  return 0;
}

// A value that is not an object gives a shared empty list, so a loop over the members needs no
// type check first.
const json::Object& json::members() const {
  static const Object empty;
  const auto* object = std::get_if<Object>(&value_);
  return object ? *object : empty;
}

const json::Array& json::elements() const {
  static const Array empty;
  const auto* array = std::get_if<Array>(&value_);
  return array ? *array : empty;
}

// Only a stored true gives true: the number 1 and the text "true" both read as false.
template <>
bool json::get<bool>() const {
  const auto* flag = std::get_if<bool>(&value_);
  return flag && *flag;
}

template <>
std::int64_t json::get<std::int64_t>() const {
  if (const auto* integer = std::get_if<std::int64_t>(&value_))
    return *integer;
  // The bounds are -2^63, which fits, and 2^63, which does not, hence < on one side and >= on the
  // other. Casting a double outside them is undefined behaviour. Inside them the fraction is cut
  // off: 2.9 gives 2 and -2.9 gives -2.
  if (const auto* number = std::get_if<double>(&value_)) {
    // Out of range or not a number: no integer can stand for it.
    if (!std::isfinite(*number) || *number < -9.2233720368547758e18 ||
        *number >= 9.2233720368547758e18)
      return 0;
    return static_cast<std::int64_t>(*number);
  }
  return 0;
}

// Reads through the 64-bit form, so 3000000000 gives 0 instead of a wrapped negative number.
template <>
int json::get<int>() const {
  const std::int64_t value = get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return 0;
  return static_cast<int>(value);
}

template <>
double json::get<double>() const {
  if (const auto* number = std::get_if<double>(&value_))
    return *number;
  if (const auto* integer = std::get_if<std::int64_t>(&value_))
    return static_cast<double>(*integer);
  return 0;
}

template <>
std::string json::get<std::string>() const {
  const auto* text = std::get_if<std::string>(&value_);
  return text ? *text : std::string();
}

template <>
std::wstring json::get<std::wstring>() const {
  const auto* text = std::get_if<std::string>(&value_);
  return text ? wideFromNarrow(*text) : std::wstring();
}

// A text comes out without quotes, so the text "5" and the number 5 look the same. Use stringify
// when the result must be parsed again.
std::string json::toString() const {
  if (const auto* text = std::get_if<std::string>(&value_))
    return *text;
  return stringify();
}

std::string json::stringify(int indent) const {
  return toNlohmann(*this).dump(indent, ' ', false,
                                nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<json> json::parse(std::string_view text) {
  // The parser itself keeps its nesting on the heap, but converting and destroying a value recurse
  // once per level: a deeper text is refused before it is built.
  bool tooDeep = false;
  const nlohmann::ordered_json::parser_callback_t limitDepth =
      [&tooDeep](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        const bool opens = event == nlohmann::ordered_json::parse_event_t::object_start ||
                           event == nlohmann::ordered_json::parse_event_t::array_start;
        // The outermost bracket has depth 0, so 128 nested levels pass and the 129th is refused.
        // From then on the callback rejects everything, and nothing more is kept.
        if (opens && depth >= kMaxParseDepth)
          tooDeep = true;
        return !tooDeep;
      };
  // The last argument turns exceptions off: a syntax error comes back as a discarded value.
  // tooDeep needs its own check, because the callback can drop an inner part and still leave a
  // usable outer value.
  auto parsed = nlohmann::ordered_json::parse(text, limitDepth, false);
  if (tooDeep || parsed.is_discarded())
    return std::nullopt;
  return fromNlohmann(parsed);
}

nlohmann::ordered_json toNlohmann(const json& value) {
  // type() is the index of the variant's active alternative, so the enum and the variant must list
  // their types in the same order.
  switch (value.type()) {
    case json::Type::Null:
      return nullptr;
    case json::Type::Boolean:
      return value.get<bool>();
    case json::Type::Integer:
      return value.get<std::int64_t>();
    case json::Type::Float:
      return value.get<double>();
    case json::Type::Text:
      return value.get<std::string>();
    case json::Type::Object: {
      auto object = nlohmann::ordered_json::object();
      for (const auto& [name, member] : value.members())
        object[name] = toNlohmann(member);
      return object;
    }
    case json::Type::Array: {
      auto array = nlohmann::ordered_json::array();
      for (const auto& element : value.elements())
        array.push_back(toNlohmann(element));
      return array;
    }
  }
  return nullptr;
}

json fromNlohmann(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return json(value.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return json(value.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned, so a plain 5 comes this way. A number
    // above the signed 64-bit range becomes a double and may lose its last digits.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return json(static_cast<std::int64_t>(number));
      return json(static_cast<double>(number));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return json(value.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return json(value.get<std::string>());
    case nlohmann::ordered_json::value_t::object: {
      json object = json::object();
      for (const auto& [name, member] : value.items())
        object[name] = fromNlohmann(member);
      return object;
    }
    case nlohmann::ordered_json::value_t::array: {
      json array = json::array();
      for (const auto& element : value)
        array.push_back(fromNlohmann(element));
      return array;
    }
    // Null ends here, as does any kind the bus has no type for.
    default:
      return json();
  }
}

json Value::toJson() const {
  switch (kind()) {
    case Kind::None:
      return json();
    case Kind::Text:
      return json(std::get<std::string>(value_));
    case Kind::Boolean:
      return json(std::get<bool>(value_));
    case Kind::Json:
      return std::get<json>(value_);
  }
  return json();
}

// nullopt keeps "not a text" apart from an empty text, a difference that get<std::string>() does
// not show.
std::optional<std::string> Value::text() const {
  if (const auto* text = std::get_if<std::string>(&value_))
    return *text;
  if (const auto* value = std::get_if<json>(&value_); value && value->isText())
    return value->get<std::string>();
  return std::nullopt;
}

}  // namespace RelayCore
