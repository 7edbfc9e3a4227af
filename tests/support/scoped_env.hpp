// Environment variables set (or removed) for the life of one object, for the
// settings a test overrides: the destructor puts back what each name held
// before, in reverse order, so a test leaves the process as it found it even
// when an assertion ends it early.
//
// Not thread-safe (as setenv is not): set and restore on the test's thread
// while no other thread of the test reads the environment.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Puts back every name changed so far (the destructor does it too).
  void restore();

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velmora::test
