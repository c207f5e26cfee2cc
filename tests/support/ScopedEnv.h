// An environment variable set or removed for one scope.
#pragma once

#include <optional>
#include <string>

namespace test_support {

// Sets the variable (removes it when there is no value) and puts the old state back at the end of
// the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  // A null pointer removes the variable.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
