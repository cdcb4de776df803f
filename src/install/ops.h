// The install module's operations as one set that can be replaced: the
// update performer and the crash-loop rollback act through it, and tests
// hand it fakes of the service manager and the file operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace velto::install {

struct Ops {
  // downloadWithVerification(url, destPath, expectedHash)
  std::function<Error(const std::string&, const std::string&, const std::string&)> download;
  // atomicReplace(source, dest)
  std::function<Error(const std::string&, const std::string&)> replace;
  // copyFile(source, dest)
  std::function<Error(const std::string&, const std::string&)> copy;
  // verifyFileHash(path, expectedHash)
  std::function<Error(const std::string&, const std::string&)> verify;
  // stopWindowsService, startWindowsService, verifyServiceHealth (name, limit)
  std::function<Error(const std::string&, Clock::duration)> stopService;
  std::function<Error(const std::string&, Clock::duration)> startService;
  std::function<Error(const std::string&, Clock::duration)> verifyServiceHealth;
  // queryServiceState(name): one of the platform::service::State* values
  std::function<Result<std::uint32_t>(const std::string&)> serviceState;
};

// Puts the backup in place of dest without ever writing into dest itself
// (which may be a running program, or be cut short by a kill): the backup is
// copied beside it as dest + ".rollback", then moved over it in one step.
// Only when that move is refused is the backup written over dest itself.
Error restoreBackup(const Ops& ops, const std::string& backup, const std::string& dest);

// The real operations of this module.
Ops systemOps();

}  // namespace velto::install
