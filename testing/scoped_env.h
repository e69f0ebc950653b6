// Test support: sets or clears one environment variable for a scope and puts the old value back.
// Use from the test's own thread while no other thread reads the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vlt::zeu::fakes {

class ScopedEnv {
 public:
  // An empty value clears the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vlt::zeu::fakes
