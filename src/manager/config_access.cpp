#include "manager/config_access.h"

#include <fmt/format.h>

namespace velto::manager {

std::string unreadableConfigFix(const Unreadable& u, std::string_view command, PathStyle system) {
  if (!u.accessDenied) {
    return fmt::format("{} must be a file velto-etl can open: not a folder, and not held open by another program",
                       configFileName);
  }
  if (system == PathStyle::Windows) {
    return fmt::format("run velto-etl {} from an elevated prompt (Command Prompt, Run as administrator): "
                       "velto-etl install keeps {} readable by SYSTEM and Administrators only",
                       command, configFileName);
  }
  return fmt::format("run velto-etl {} as root (sudo): velto-etl install keeps {} readable by root and the service's "
                     "account only",
                     command, configFileName);
}

std::string unreadableConfigText(const Unreadable& u, std::string_view command, PathStyle system) {
  return fmt::format("{}: {}", u.reason.message(), unreadableConfigFix(u, command, system));
}

}  // namespace velto::manager
