// ScopedEnvironment: sets (or, with a null value, unsets) an environment
// variable for the life of the object, then restores what was there. For
// tests; not thread-safe, like setenv itself.
#ifndef PLATFORM_TEST_SCOPED_ENVIRONMENT_H_
#define PLATFORM_TEST_SCOPED_ENVIRONMENT_H_

#include <stdlib.h>

#include <optional>
#include <string>

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name))
      old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#endif  // PLATFORM_TEST_SCOPED_ENVIRONMENT_H_
