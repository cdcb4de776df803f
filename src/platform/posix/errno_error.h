// errno values as error values, with the texts Go's syscall package gives
// them ("permission denied", "no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::platform::posix {

std::string errnoText(int err);

// "text", classified: EACCES/EPERM PermissionDenied, ENOENT NotFound.
Error errnoError(int err);

// "op path: text", the form of Go's *PathError.
Error pathError(std::string_view op, std::string_view path, int err);

// "op old new: text", the form of Go's *LinkError.
Error linkError(std::string_view op, std::string_view oldPath, std::string_view newPath, int err);

}  // namespace velto::platform::posix
