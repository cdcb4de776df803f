// A config.yaml that is there but cannot be read, as the manager's commands
// report it: not "not found", and, when the file is kept from this account,
// which account may read it.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace velto::manager {

enum class Os { Windows, Posix };
#ifdef _WIN32
inline constexpr Os thisOs = Os::Windows;
#else
inline constexpr Os thisOs = Os::Posix;
#endif

// What to do; `command` is the velto-etl command to run again.
std::string unreadableConfigFix(const Unreadable& u, std::string_view command, Os os = thisOs);

// The reason followed by the fix, for one line.
std::string unreadableConfigText(const Unreadable& u, std::string_view command, Os os = thisOs);

}  // namespace velto::manager
