#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "core/trace.h"

namespace zelk::test {

// Sets (or, with nullopt, unsets) an environment variable for the life of the object and
// puts the previous value back afterwards. Tests use it to point HOME at a temporary
// directory, never at the real one. Settings the program reads from the environment once and
// keeps are read again after each change.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    core::trace::reread_environment();
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
    core::trace::reread_environment();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zelk::test
