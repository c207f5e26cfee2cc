// The framework's settings: typed values (text or integer) by name.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace WKit {

// A setting's value: none, text or integer. Two values are equal when they are of the same kind
// and hold the same text (case counts) or the same number; the text "2" is not the integer 2.
class SettingValue {
 public:
  SettingValue() = default;
  SettingValue(const std::wstring& text) : value_(text) {}
  SettingValue(const wchar_t* text) : value_(std::wstring(text)) {}
  SettingValue(std::int64_t number) : value_(number) {}
  SettingValue(int number) : value_(std::int64_t{number}) {}
  static SettingValue fromNarrow(const std::string& text);

  bool isNone() const { return value_.index() == 0; }
  bool isText() const { return value_.index() == 1; }
  bool isInteger() const { return value_.index() == 2; }

  // Texts as they are, integers in decimal, none as the empty text.
  std::wstring wide() const;
  std::string narrow() const;

  bool operator==(const SettingValue& other) const { return value_ == other.value_; }

 private:
  std::variant<std::monostate, std::wstring, std::int64_t> value_;
};

class Settings {
 public:
  // Leaves value as it is when the name is absent.
  bool get(const std::string& name, SettingValue& value) const;
  // None when absent.
  SettingValue value(const std::string& name) const;
  bool has(const std::string& name) const;
  void set(const std::string& name, const SettingValue& value);
  void remove(const std::string& name);
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, SettingValue> values_;
};

}  // namespace WKit
