// Sets or unsets environment variables for one test and puts the old values back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace velto::testing {

class EnvGuard {
 public:
  ~EnvGuard() {
    // Goes backwards because a name changed twice is saved twice: its first entry holds the value
    // from before the guard and has to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        (void)platform::setEnv(it->first, *it->second);
      } else {
        (void)platform::unsetEnv(it->first);
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    (void)platform::setEnv(name, value);
  }
  void unset(const std::string& name) {
    save(name);
    (void)platform::unsetEnv(name);
  }

 private:
  // Must run before the change. An empty optional records that the variable was unset, so the
  // destructor unsets it again.
  void save(const std::string& name) { saved_.emplace_back(name, platform::getEnv(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velto::testing
