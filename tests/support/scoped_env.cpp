/*
 * Saves each name's earlier value (nullopt when unset) before changing it, and replays the saved
 * values newest first in restore.
 */
#include "tests/support/scoped_env.hpp"

#include <stdlib.h>

namespace velmora::test {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [name, value] : values) set(name, value);
}

ScopedEnv::~ScopedEnv() { restore(); }

void ScopedEnv::remember(const std::string& name) {
  const char* old = ::getenv(name.c_str());
  // Saving an unset name as nullopt makes restore remove it rather than set it to an empty value.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::restore() {
  // Newest first: a name set twice ends with the value it had before the first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  // After clearing, a second restore, such as the destructor's after an explicit call, does
  // nothing.
  saved_.clear();
}

}  // namespace velmora::test
