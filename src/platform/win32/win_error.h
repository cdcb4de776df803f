// Windows error codes as error values carrying the system's English message
// ("Access is denied."), as Go's syscall.Errno does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::platform::win32 {

std::string windowsErrorText(std::uint32_t code);

// Classified: access denied, sharing and lock violations PermissionDenied;
// file, path or service not found NotFound.
Error windowsError(std::uint32_t code);

// "op path: text" and "op old new: text", the forms of Go's PathError and LinkError.
Error windowsPathError(std::string_view op, std::string_view path, std::uint32_t code);
Error windowsLinkError(std::string_view op, std::string_view oldPath, std::string_view newPath, std::uint32_t code);

}  // namespace velto::platform::win32
