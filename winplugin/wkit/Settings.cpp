// The framework's setting values and the job-wide settings map.
#include "wkit/Settings.h"

#include "wkit/Text.h"

namespace WKit {

// Converts setting values to and from text and keeps them by name in a map, copying them in and
// out, so changing a value got from the map leaves the map as it was.
SettingValue SettingValue::fromNarrow(const std::string& text) {
  return SettingValue(toWide(text));
}

std::wstring SettingValue::wide() const {
  if (isText())
    return std::get<std::wstring>(value_);
  if (isInteger())
    return std::to_wstring(std::get<std::int64_t>(value_));
  // Only none is left here; it reads the same as an empty text, so isNone() is what tells them
  // apart.
  return {};
}

std::string SettingValue::narrow() const {
  return toNarrow(wide());
}

bool Settings::get(const std::string& name, SettingValue& value) const {
  auto it = values_.find(name);
  if (it == values_.end())
    return false;
  value = it->second;
  return true;
}

SettingValue Settings::value(const std::string& name) const {
  // Starts as none, and get() leaves it so for an absent name.
  SettingValue v;
  get(name, v);
  return v;
}

bool Settings::has(const std::string& name) const {
  return values_.count(name) != 0;
}

void Settings::set(const std::string& name, const SettingValue& value) {
  values_[name] = value;
}

void Settings::remove(const std::string& name) {
  values_.erase(name);
}

std::vector<std::string> Settings::keys() const {
  // The map is ordered by name, so the keys come out sorted.
  std::vector<std::string> k;
  for (const auto& [name, v] : values_)
    k.push_back(name);
  return k;
}

}  // namespace WKit
