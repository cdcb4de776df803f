// The process environment. On Windows the names are matched without regard to
// letter case and the values are UTF-8 here, UTF-16 underneath.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::platform {

// The value, or nothing when the variable is not set (an empty value is set).
std::optional<std::string> getEnv(std::string_view name);

// Not safe against concurrent getEnv from other threads on POSIX: meant for
// start-up and tests.
Error setEnv(std::string_view name, std::string_view value);
Error unsetEnv(std::string_view name);

}  // namespace velto::platform
