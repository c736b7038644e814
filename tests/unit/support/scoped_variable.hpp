// Sets or unsets one environment variable for a test and puts the old value back, so paths
// that follow HOME, TMPDIR or the XDG folders can be made to resolve somewhere known or to
// fail for want of the variable.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace xelvo::testing {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace xelvo::testing
