// One environment variable set for as long as the object lives, and put back
// as it was (set or not) when it goes. Header-only: the platform layer's
// tests, which link the layer's objects rather than the shared support, use it
// too.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

class EnvironmentSetting {
 public:
  EnvironmentSetting(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) saved_ = old;
    setenv(name, value, 1);
  }
  ~EnvironmentSetting() {
    if (saved_)
      setenv(name_.c_str(), saved_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  EnvironmentSetting(const EnvironmentSetting &) = delete;
  EnvironmentSetting &operator=(const EnvironmentSetting &) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};
