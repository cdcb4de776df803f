// The agent's data folder: crash history, update state, staging and backups.
// The crash-loop rollback copies whatever path the history names over the
// service executable, so nobody but the account the agent runs as may write
// anything there.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::platform {

// Creates the folder with its missing parents for the running account alone
// (POSIX: mode 0700; Windows: owned by the administrators, or by the running
// account where it may not say so, with a protected access list granting
// SYSTEM, Administrators and the running account, inherited by what is
// created inside). POSIX: an existing folder that others could reach is
// narrowed likewise. Windows: an existing folder that belongs to anyone else
// or that anyone else may change is moved aside with a warning and a new one
// made (an error when it cannot be moved); one that only they may change is
// used as it is. Errors read "mkdir PATH: reason" or "chmod PATH: reason".
Error makePrivateDirectory(const std::string& path);

// Replaces the file's content as a whole: written to PATH + ".tmp", flushed
// to disk and renamed over PATH, so that a crash or a power loss leaves the
// old content or the new one, never a part. POSIX: mode 0600.
Error writeFileAtomically(const std::string& path, std::string_view data);

// The whole content of a file. Errors read "open PATH: reason" (NotFound
// when it does not exist) or "read PATH: reason". POSIX: a link in its place
// is not followed and only a regular file is read (platform/posix/no_follow.h).
Result<std::string> readFile(const std::string& path);

}  // namespace velto::platform
