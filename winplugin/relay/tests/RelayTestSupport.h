// Shared helpers of the bus tests: fresh session names and the shared scoped environment variable.
#pragma once

#include "RelayCore.h"
#include "ScopedEnv.h"

#include <optional>
#include <string>

namespace relay_testing {

using ScopedEnv = test_support::ScopedEnv;

// A session name no other test uses: sessions live as long as the process.
std::string uniqueSessionName(const std::string& stem);

// Whether the session's call gives the boolean true.
bool isTrue(const RelayCore::Value& result);

}  // namespace relay_testing
