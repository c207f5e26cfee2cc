// Shared helpers of the bus tests: scoped environment variables and fresh session names.
#include "RelayTestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>

namespace relay_testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name))
    old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::string uniqueSessionName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(++counter);
}

bool isTrue(const RelayCore::Value& result) {
  const RelayCore::json answer = result.toJson();
  return answer.isBoolean() && answer.get<bool>();
}

}  // namespace relay_testing
