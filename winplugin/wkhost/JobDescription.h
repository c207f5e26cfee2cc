// One job for wkhost as its JSON description gives it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wkit/Settings.h"

// A path from UTF-8 text (the command line, the job's JSON), whatever the system's code page.
inline std::filesystem::path pathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// One job for wkhost, read from its JSON description.
struct JobDescription {
  struct Subfilter {
    std::string name;
    bool writer = false;
    std::vector<std::pair<std::string, WKit::SettingValue>> settings;
    std::filesystem::path input;  // writers only; resolved against the description's folder
    bool checksum = true;         // whether the printer stream's bytes are hashed
  };
  struct CreatedGroup {
    std::string name;
    std::vector<Subfilter> writers;
  };

  std::vector<std::pair<std::string, WKit::SettingValue>> pluginSettings;
  std::vector<std::pair<std::string, WKit::SettingValue>> jobSettings;
  std::vector<Subfilter> subfilters;
  std::vector<CreatedGroup> created;
  std::wstring printerName;
  std::vector<std::string> driverKeys;
  std::map<std::string, std::vector<std::string>> driverGroups;
  std::uint32_t diagnosticFlags = 0;

  // The description, or none with a one-line reason.
  static std::optional<JobDescription> load(const std::filesystem::path& file, std::string& error);
};
