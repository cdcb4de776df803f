// Facts about the running program and where it keeps its files.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/path.h"

namespace velto::platform {

// Full path of the running executable (a deleted binary's path without the
// kernel's " (deleted)" mark).
Result<std::string> executablePath();

// The current working directory.
Result<std::string> workingDirectory();

// The agent's data folder: PROGRAMDATA (when not empty) or the system default,
// joined with the program's folder name. The variable is read on every call.
std::string dataDirectory();

// The same rule for a given PROGRAMDATA value and path style.
std::string dataDirectoryFor(std::string_view programData, PathStyle style);

// The log file beside the executable.
Result<std::string> serviceLogPath();

// The processor architecture the program was built for, named as Go names it
// ("386", "amd64", "arm64").
std::string_view archName();

// True when a person started the program, false when the service manager did
// (Windows: the groups of the process token; POSIX: started by systemd).
Result<bool> isInteractiveSession();

}  // namespace velto::platform
