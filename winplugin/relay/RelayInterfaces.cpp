// Makes the bus's interfaces (HTTP client, logger) by implementation name from their configuration.
#include "RelayHttpClient.h"
#include "RelayInterface.h"
#include "RelayLogger.h"

#include <algorithm>

// Picks the implementation by its exact name and builds it from the configuration. The HTTP client
// gets only an optional log path, the logger only its alias. A refusal comes back as nullptr with
// the reason in error.
std::shared_ptr<RelayInterface> makeRelayInterface(const std::string& implementation,
                                                   const RelayCore::json& configuration,
                                                   std::string& error) {
  const std::string alias = configuration["alias"].get<std::string>();
  if (implementation == "RelayHttpClient") {
    std::optional<std::string> logfile;
    const RelayCore::json& cfg = configuration["cfg"];
    // Without this member logfile stays nullopt and the client is made without one. A member that
    // gives an empty text is refused, not taken as "no log".
    if (cfg.containsKey("logfile")) {
      const std::string path = cfg["logfile"].get<std::string>();
      if (path.empty()) {
        error = "cfg.logfile must be a path";
        return nullptr;
      }
      logfile = relayNativePath(path);
    }
    return std::make_shared<RelayHttpClient>(std::move(logfile));
  }
  if (implementation == "RelayLogger")
    return std::make_shared<RelayLogger>(alias);
  error = "unknown implementation " + implementation;
  return nullptr;
}

std::string relayNativePath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}
