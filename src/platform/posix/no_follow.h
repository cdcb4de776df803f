// Opening files in folders that a less privileged account can write (the
// service account's install and data folders, as root opens them): a link
// in the last place is never followed, and only the kind of file expected is
// taken, so that nothing planted there leads root to another file of the
// system or makes it wait on a pipe.
#pragma once

#include <string>

#include "core/error.h"

namespace velto::platform::posix {

// A descriptor (close-on-exec) for the regular file at `path`, or, with
// `folder`, for the folder; opened for reading. A link there is refused with
// "PATH is a symbolic link: not followed", anything else than what is asked
// for with "PATH is not a regular file" or "PATH is not a folder"; other
// failures read "open PATH: reason" (NotFound when it does not exist).
Result<int> openNoFollow(const std::string& path, bool folder = false);

}  // namespace velto::platform::posix
