// The install module's operations as one set that can be replaced: the
// update performer and the crash-loop rollback act through it, and tests
// hand it fakes of the service manager and the file operations.
#pragma once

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
  // stopWindowsService, startWindowsService, verifyServiceHealth (name, limit)
  std::function<Error(const std::string&, Clock::duration)> stopService;
  std::function<Error(const std::string&, Clock::duration)> startService;
  std::function<Error(const std::string&, Clock::duration)> verifyServiceHealth;
};

// The real operations of this module.
Ops systemOps();

}  // namespace velto::install
