// Shared helpers of the bus tests: scoped environment variables and fresh session names.
#pragma once

#include "RelayCore.h"

#include <optional>
#include <string>

namespace relay_testing {

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A session name no other test uses: sessions live as long as the process.
std::string uniqueSessionName(const std::string& stem);

// Whether the session's call gives the boolean true.
bool isTrue(const RelayCore::Value& result);

}  // namespace relay_testing
