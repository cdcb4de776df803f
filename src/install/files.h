// What acts on the installed program's files: verified downloads, the
// replacement of an executable that may still be held open, and a plain copy.
// Every operation works on full paths and blocks the calling thread.
#pragma once

#include <functional>
#include <string>

#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"

namespace velto::install {

struct DownloadOptions {
  int attempts = maxDownloadRetries;
  Clock::duration retryDelay = downloadRetryDelay;
};

// Downloads url to destPath through destPath + ".tmp", checks the SHA-256
// digest (any letter case) and moves the verified file into place, with
// retries. An empty expectedHash is refused before anything is sent.
Error downloadWithVerification(const std::string& url, const std::string& destPath, const std::string& expectedHash,
                               const DownloadOptions& opts = {});

// One GET of url straight into destPath; only status 200 writes the file.
Error downloadFile(const std::string& url, const std::string& destPath);

// The file's SHA-256 digest as 64 lower-case hexadecimal digits.
Result<std::string> calculateFileHash(const std::string& filePath);
// Fails with "hash mismatch: expected %s, got %s" unless the file's digest
// is expectedHash (any letter case).
Error verifyFileHash(const std::string& filePath, const std::string& expectedHash);

// A rename within one file system that replaces an existing target.
using MoveFunc = std::function<Error(const std::string& from, const std::string& to)>;

struct ReplaceOptions {
  int attempts = replaceAttempts;
  Clock::duration retryDelay = replaceRetryDelay;
  // The moves of the replacement; empty: platform::replaceFile. Tests put a
  // file lock in here where the system has none.
  MoveFunc move;
};

// Moves source over dest, setting the old file aside as dest + ".old" first;
// retries while the failure is a lock.
Error atomicReplace(const std::string& source, const std::string& dest, const ReplaceOptions& opts = {});
// One attempt of the replacement.
Error tryAtomicReplace(const std::string& source, const std::string& dest, const MoveFunc& move = {});
// A file lock or access denial, as opposed to any other failure.
bool isFileLockError(const Error& err);

// Copies the content of source over dest (created or truncated).
// On POSIX the files that downloads and copies create are executable (0777
// less the umask): every one of them is a program to install or restore.
Error copyFile(const std::string& source, const std::string& dest);

}  // namespace velto::install
