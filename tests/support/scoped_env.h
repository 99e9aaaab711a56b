#pragma once

#include <cstdlib>
#include <filesystem>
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

// Sets the process's working directory for the life of the object and puts the previous one
// back afterwards. Code that writes below the working directory (saved attachments) is run
// with it in a temporary directory, so a test leaves nothing in the directory it was started in.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace zelk::test
