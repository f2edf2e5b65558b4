#pragma once

// Sets an environment variable for the life of a scope, for tests that steer
// a program or library through its environment.

#include <cstdlib>
#include <string>

namespace halvorn::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace halvorn::testing
