// Shared helpers of the bus tests: fresh session names.
#include "RelayTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

namespace relay_testing {

std::string uniqueSessionName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(++counter);
}

bool isTrue(const RelayCore::Value& result) {
  const RelayCore::json answer = result.toJson();
  return answer.isBoolean() && answer.get<bool>();
}

}  // namespace relay_testing
