// An implementation attached to a bus session under an alias, and the record of a call.
#pragma once

#include "RelayCore.h"

#include <memory>
#include <string>
#include <vector>

// What a call through a session did, as an attached log may record it: never an argument's value.
struct RelayCallRecord {
  std::string session;
  std::string method;
  std::string summary;  // a few words about the outcome, e.g. "code 201" or the error
  bool failed = false;
};

// One implementation attached to a session under an alias.
class RelayInterface {
 public:
  virtual ~RelayInterface() = default;

  // method is the part after "ALIAS."; arguments as given to rCall.
  virtual RelayCore::Value call(const std::string& method,
                                const std::vector<RelayCore::Value>& arguments) = 0;
  // Every call of the session, after it has run.
  virtual void observe(const RelayCallRecord&) {}
};

// The implementations by name ("RelayHttpClient", "RelayLogger"); nullptr with error set when the
// name is unknown or the configuration is refused.
std::shared_ptr<RelayInterface> makeRelayInterface(const std::string& implementation,
                                                   const RelayCore::json& configuration,
                                                   std::string& error);

// An error result: {"error": text}.
RelayCore::Value relayError(const std::string& text);

// A Windows path as the bus's users write it: the backslash separates folders.
std::string relayNativePath(std::string path);
