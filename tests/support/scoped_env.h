#pragma once

// Sets an environment variable for the life of a scope, for tests that steer
// a program or library through its environment.

#include <cstdlib>
#include <string>

#ifdef _WIN32
// The C runtime on Windows has no setenv; _putenv_s with an empty value
// removes the variable.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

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
