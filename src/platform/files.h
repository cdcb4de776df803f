// File operations whose exact behaviour matters to the agent.
#pragma once

#include <cstdio>
#include <string>

#include "core/error.h"

namespace velto::platform {

// Opens `path` for appending: write-only, created when missing (0644, on
// Windows an ordinary file), never truncated, every write at the end, binary.
// The caller closes it with std::fclose.
Result<std::FILE*> openAppend(const std::string& path);

// Moves `from` to `to`, replacing a file already there, within one file
// system (no copy across volumes). The error text is "rename FROM TO: reason";
// access denied and, on Windows, files locked by another process are
// ErrorKind::PermissionDenied, a missing source ErrorKind::NotFound.
Error replaceFile(const std::string& from, const std::string& to);

}  // namespace velto::platform
