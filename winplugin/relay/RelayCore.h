// The bus's core types: a forgiving JSON value and the values calls pass and return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace RelayCore {

// A JSON value of the bus. Texts are kept as UTF-8; wide texts are converted on the way in and
// can be read back wide. Objects keep their members in insertion order. Reading a value as the
// wrong type gives that type's empty value (false, 0, ""), never an exception.
class json {
 public:
  enum class Type { Null, Boolean, Integer, Float, Text, Object, Array };

  using Member = std::pair<std::string, json>;
  using Object = std::vector<Member>;
  using Array = std::vector<json>;

  json() = default;
  json(std::nullptr_t) {}
  json(bool value) : value_(value) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, wchar_t>) json(T value)
      : value_(static_cast<std::int64_t>(value)) {}
  json(double value) : value_(value) {}
  json(const char* text) : value_(std::string(text ? text : "")) {}
  json(std::string text) : value_(std::move(text)) {}
  json(std::string_view text) : value_(std::string(text)) {}
  json(const wchar_t* text);
  json(const std::wstring& text);

  static json object() { return json(Object{}); }
  static json array() { return json(Array{}); }

  Type type() const { return static_cast<Type>(value_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBoolean() const { return type() == Type::Boolean; }
  bool isNumber() const { return type() == Type::Integer || type() == Type::Float; }
  bool isText() const { return type() == Type::Text; }
  bool isObject() const { return type() == Type::Object; }
  bool isArray() const { return type() == Type::Array; }

  // The member of that name, created as null when missing; a null value becomes an object first.
  // On a value of any other type the member is a detached null, so a write has no effect.
  json& operator[](std::string_view name);
  json& operator[](const char* name) { return (*this)[std::string_view(name)]; }
  json& operator[](const std::string& name) { return (*this)[std::string_view(name)]; }
  // A read that never creates: null when there is no such member.
  const json& operator[](std::string_view name) const;
  const json& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
  const json& operator[](const std::string& name) const { return (*this)[std::string_view(name)]; }
  // Array element; null when out of range.
  const json& at(std::size_t index) const;

  // Appends to an array; a null value becomes an array first; other types are left alone.
  void push_back(json value);
  bool containsKey(std::string_view name) const;
  bool erase(std::string_view name);
  // Members of an array or object, 0 otherwise.
  std::size_t size() const;
  const Object& members() const;
  const Array& elements() const;

  // Typed reads: get<bool>(), get<int>(), get<std::int64_t>(), get<double>(), get<std::string>(),
  // get<std::wstring>().
  template <typename T>
  T get() const;

  // A text as it is; any other value as its compact JSON.
  std::string toString() const;
  explicit operator std::string() const { return toString(); }

  // Compact JSON (no whitespace) when indent is negative; invalid UTF-8 in texts is replaced.
  std::string stringify(int indent = -1) const;
  // Objects and arrays nested deeper than this in a parsed text: far beyond any answer of the
  // service, far below what a thread's stack can hold.
  static constexpr int kMaxParseDepth = 128;
  // nullopt when the text is not one JSON value (surrounding whitespace allowed) or nests deeper
  // than kMaxParseDepth.
  static std::optional<json> parse(std::string_view text);

  friend bool operator==(const json& a, const json& b) = default;

 private:
  explicit json(Object object) : value_(std::move(object)) {}
  explicit json(Array array) : value_(std::move(array)) {}

  std::variant<std::monostate, bool, std::int64_t, double, std::string, Object, Array> value_;
};

template <>
bool json::get<bool>() const;
template <>
std::int64_t json::get<std::int64_t>() const;
template <>
int json::get<int>() const;
template <>
double json::get<double>() const;
template <>
std::string json::get<std::string>() const;
template <>
std::wstring json::get<std::wstring>() const;

// UTF-8 <-> wide text (UTF-32 wchar_t on Linux, UTF-16 on Windows); invalid sequences become
// U+FFFD.
std::string narrowFromWide(std::wstring_view text);
std::wstring wideFromNarrow(std::string_view text);

// An argument or result of a bus call: nothing, a text, a boolean or a JSON value.
class Value {
 public:
  enum class Kind { None, Text, Boolean, Json };

  Value() = default;
  Value(const char* text) : value_(std::string(text ? text : "")) {}
  Value(std::string text) : value_(std::move(text)) {}
  Value(const wchar_t* text) : value_(narrowFromWide(text ? text : L"")) {}
  Value(const std::wstring& text) : value_(narrowFromWide(text)) {}
  Value(bool flag) : value_(flag) {}
  // A number travels as a JSON number; without this it would quietly turn into a boolean.
  template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, wchar_t>) Value(T number)
      : value_(json(number)) {}
  Value(json value) : value_(std::move(value)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Nothing becomes null; a text or boolean becomes that JSON value.
  json toJson() const;
  // The text of a Text value, or of a JSON text; nullopt otherwise.
  std::optional<std::string> text() const;

 private:
  std::variant<std::monostate, std::string, bool, json> value_;
};

}  // namespace RelayCore
