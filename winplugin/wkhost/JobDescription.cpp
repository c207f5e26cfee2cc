// Reads and checks wkhost's JSON job description: settings, subfilters, writers.
#include "JobDescription.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Turns a JSON job file into a JobDescription, or into one line that says why it cannot. load()
// parses the file and walks the root object; member() fetches and type-checks a field, and
// settingsOf(), subfilterOf() and textsOf() build the parts from what it returns. A broken rule
// anywhere below throws Bad, which load() alone catches and turns into its error text, so no
// half-filled job gets out.
struct Bad {
  std::string why;
};

// Returns a reference into object, so object must outlive the result. An absent optional field
// gives the shared null value, which callers test with is_null() or is_object(), or simply loop
// over, since a null yields no elements. A field written as an explicit null is not absent: it
// fails the type check.
const json& member(const json& object, const char* name, json::value_t type, bool required) {
  static const json none;
  auto it = object.find(name);
  if (it == object.end()) {
    if (required)
      throw Bad{std::string("\"") + name + "\" is missing"};
    return none;
  }
  // The parser stores a non-negative number such as 5 as number_unsigned and only -5 as
  // number_integer, so comparing types alone would reject ordinary flags.
  bool fits =
      it->type() == type || (type == json::value_t::number_integer && it->is_number_integer());
  if (!fits)
    throw Bad{std::string("\"") + name + "\" has the wrong type"};
  return *it;
}

// An absent object gives an empty list. Integers keep their type instead of becoming text;
// fractions, booleans, nulls and nested values are refused.
std::vector<std::pair<std::string, WKit::SettingValue>> settingsOf(const json& object,
                                                                   const char* name) {
  std::vector<std::pair<std::string, WKit::SettingValue>> settings;
  const json& s = member(object, name, json::value_t::object, false);
  if (s.is_null())
    return settings;
  for (const auto& [key, value] : s.items()) {
    if (value.is_string())
      settings.emplace_back(key, WKit::SettingValue::fromNarrow(value.get<std::string>()));
    else if (value.is_number_integer())
      settings.emplace_back(key, WKit::SettingValue(value.get<std::int64_t>()));
    else
      throw Bad{"setting \"" + key + "\" is neither a text nor an integer"};
  }
  return settings;
}

JobDescription::Subfilter subfilterOf(const json& object, bool writer,
                                      const std::filesystem::path& base) {
  if (!object.is_object())
    throw Bad{"a subfilter is not an object"};
  JobDescription::Subfilter s;
  s.name = member(object, "name", json::value_t::string, true).get<std::string>();
  const json& isWriter = member(object, "writer", json::value_t::boolean, false);
  s.writer = writer || (isWriter.is_boolean() && isWriter.get<bool>());
  s.settings = settingsOf(object, "settings");
  if (s.writer) {
    std::filesystem::path input =
        pathFromUtf8(member(object, "input", json::value_t::string, true).get<std::string>());
    s.input = input.is_absolute() ? input : base / input;
    const json& checksum = member(object, "checksum", json::value_t::boolean, false);
    s.checksum = !checksum.is_boolean() || checksum.get<bool>();
    std::ifstream probe(s.input, std::ios::binary);
    if (!probe)
      throw Bad{"input \"" + utf8Text(input) + "\" of \"" + s.name + "\" cannot be read"};
  }
  return s;
}

std::vector<std::string> textsOf(const json& array, const char* what) {
  std::vector<std::string> texts;
  for (const json& t : array) {
    if (!t.is_string())
      throw Bad{std::string(what) + " holds a value that is not a text"};
    texts.push_back(t.get<std::string>());
  }
  return texts;
}

}  // namespace

std::optional<JobDescription> JobDescription::load(const std::filesystem::path& file,
                                                   std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + utf8Text(file);
    return std::nullopt;
  }
  json root = json::parse(in, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    error = utf8Text(file) + " is not a JSON object";
    return std::nullopt;
  }
  std::filesystem::path base = file.parent_path();
  JobDescription job;
  try {
    job.pluginSettings = settingsOf(root, "settings");
    job.jobSettings = settingsOf(root, "jobSettings");
    for (const json& s : member(root, "subfilters", json::value_t::array, false))
      job.subfilters.push_back(subfilterOf(s, false, base));
    for (const json& group : member(root, "created", json::value_t::array, false)) {
      if (!group.is_object())
        throw Bad{"a created group is not an object"};
      CreatedGroup g;
      g.name = member(group, "name", json::value_t::string, true).get<std::string>();
      for (const json& w : member(group, "writers", json::value_t::array, false))
        g.writers.push_back(subfilterOf(w, true, base));
      job.created.push_back(std::move(g));
    }
    const json& driver = member(root, "driverData", json::value_t::object, false);
    if (driver.is_object()) {
      job.printerName =
          WKit::SettingValue::fromNarrow(
              member(driver, "printer", json::value_t::string, true).get<std::string>())
              .wide();
      job.driverKeys = textsOf(member(driver, "keys", json::value_t::array, false), "\"keys\"");
      const json& groups = member(driver, "groups", json::value_t::object, false);
      if (groups.is_object()) {
        for (const auto& [name, keys] : groups.items()) {
          if (!keys.is_array())
            throw Bad{"group \"" + name + "\" is not an array"};
          job.driverGroups[name] = textsOf(keys, "a group");
        }
      }
    }
    const json& flags = member(root, "diagnosticFlags", json::value_t::number_integer, false);
    if (flags.is_number_integer()) {
      std::int64_t v = flags.get<std::int64_t>();
      if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
        throw Bad{"\"diagnosticFlags\" is out of range"};
      job.diagnosticFlags = static_cast<std::uint32_t>(v);
    }
  } catch (const Bad& bad) {
    error = bad.why;
    return std::nullopt;
  }
  return job;
}
