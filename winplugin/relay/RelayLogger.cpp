// The bus log interface: its level and file destinations, and one line per session call.
#include "RelayLogger.h"
#include "RelayInterface.h"
#include "RelayLogFile.h"

#include <array>
#include <optional>

using RelayCore::json;
using RelayCore::Value;

namespace {

// Turns a level word into its index here and writes a session call only when the call's own index
// is not below the configured one, so the order of this table is the order of severity and "off"
// must stay last. SetConfig checks the whole configuration in locals and only then replaces level
// and files under the mutex that observe also holds. A refused configuration thus leaves the
// former one at work.
constexpr std::array<std::string_view, 6> kLevels = {"trace",   "debug", "info",
                                                     "warning", "error", "off"};

std::optional<std::size_t> levelIndex(const std::string& name) {
  for (std::size_t i = 0; i < kLevels.size(); ++i)
    if (kLevels[i] == name)
      return i;
  return std::nullopt;
}

}  // namespace

RelayLogger::RelayLogger(std::string alias) : alias_(std::move(alias)) {}

Value RelayLogger::call(const std::string& method, const std::vector<Value>& arguments) {
  if (method == "SetConfig")
    return setConfig(arguments.empty() ? json() : arguments[0].toJson());
  return relayError("unknown method");
}

Value RelayLogger::setConfig(const json& configuration) {
  if (!configuration.isObject())
    return relayError("SetConfig needs a configuration object");

  // Index of "info", used when no loglevel is given: failed calls (3) are then written, successful
  // ones (1) are not.
  std::size_t level = 2;
  if (configuration.containsKey("loglevel")) {
    const auto index = levelIndex(configuration["loglevel"].get<std::string>());
    if (!index)
      return relayError("unknown loglevel");
    level = *index;
  }

  std::vector<RelayLogFile> files;
  for (const json& output : configuration["logoutput"].elements()) {
    if (output["type"].get<std::string>() != "FileDestination")
      return relayError("unknown logoutput type");
    const std::string filename = output["params"]["filename"].get<std::string>();
    if (filename.empty())
      return relayError("FileDestination needs a filename");
    files.emplace_back(relayNativePath(filename));
  }
  // Filters are only checked for their type; nothing of them is kept.
  for (const json& filter : configuration["logfilter"].elements())
    if (filter["type"].get<std::string>() != "pipe")
      return relayError("unknown logfilter type");

  std::lock_guard lock(mutex_);
  level_ = level;
  files_ = std::move(files);
  // Written without comparing levels, so this line appears even when the level is "off".
  for (const auto& file : files_)
    file.write("INFO", alias_ + ": log set up at level " + std::string(kLevels[level_]));
  return Value(true);
}

void RelayLogger::observe(const RelayCallRecord& record) {
  // At "warning" a failed call passes, as 3 < 3 is false; at "error" 3 < 4 holds, so no session
  // call is written.
  const std::size_t level = record.failed ? 3 : 1;
  std::lock_guard lock(mutex_);
  if (level < level_ || level_ == kLevels.size() - 1)
    return;
  for (const auto& file : files_)
    file.write(record.failed ? "WARNING" : "DEBUG",
               record.session + " " + record.method + ": " + record.summary);
}

std::size_t RelayLogger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}
