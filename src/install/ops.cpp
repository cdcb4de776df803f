#include "install/ops.h"

#include "install/files.h"
#include "install/service_control.h"

namespace velto::install {

Ops systemOps() {
  Ops o;
  o.download = [](const std::string& url, const std::string& dest, const std::string& hash) {
    return downloadWithVerification(url, dest, hash);
  };
  o.replace = [](const std::string& source, const std::string& dest) { return atomicReplace(source, dest); };
  o.copy = [](const std::string& source, const std::string& dest) { return copyFile(source, dest); };
  o.stopService = [](const std::string& name, Clock::duration limit) { return stopWindowsService(name, limit); };
  o.startService = [](const std::string& name, Clock::duration limit) { return startWindowsService(name, limit); };
  o.verifyServiceHealth = [](const std::string& name, Clock::duration limit) {
    return verifyServiceHealth(name, limit);
  };
  return o;
}

}  // namespace velto::install
