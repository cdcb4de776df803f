// `velto-etl install` / `uninstall`: the agent beside this program registered
// as the system's service, or removed again. Both may be run again at any time
// and bring the system to the same end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::manager {

#ifndef _WIN32
// The unit the agent runs as (the configured service name is an alias of it).
inline constexpr const char* systemdUnitName = "velto-etl.service";
#endif

// Told each step as it is done, one line at a time.
using Say = std::function<void(std::string_view line)>;

struct InstallOptions {
  // POSIX: a folder to install into as if it were "/" (an image being
  // prepared, or a test): files, the account and the unit's links only;
  // systemd itself is not asked. Empty: the running system.
  std::string root;
};

// Without the rights to do it, fails with a PermissionDenied error whose
// text says how to get them.
Error installService(const InstallOptions& opts, const Say& say);
Error uninstallService(const InstallOptions& opts, const Say& say);

}  // namespace velto::manager
