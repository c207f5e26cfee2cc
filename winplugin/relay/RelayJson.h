// Converts the bus's JSON values to and from nlohmann/json, keeping member order.
#pragma once

#include "RelayCore.h"

#include <nlohmann/json.hpp>

namespace RelayCore {

// Between the bus's values and nlohmann/json, member order kept.
nlohmann::ordered_json toNlohmann(const json& value);
json fromNlohmann(const nlohmann::ordered_json& value);

}  // namespace RelayCore
