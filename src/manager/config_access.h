// A config.yaml that is there but cannot be read, as the manager's commands
// report it: not "not found", and, when the file is kept from this account,
// which account may read it.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/path.h"

namespace velto::manager {

using platform::PathStyle;

// What to do; `command` is the velto-etl command to run again. The style
// names the system whose accounts the text speaks of.
std::string unreadableConfigFix(const Unreadable& u, std::string_view command,
                                PathStyle system = platform::kNativePathStyle);

// The reason followed by the fix, for one line.
std::string unreadableConfigText(const Unreadable& u, std::string_view command,
                                 PathStyle system = platform::kNativePathStyle);

}  // namespace velto::manager
