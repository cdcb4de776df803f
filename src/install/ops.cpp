#include "install/ops.h"

#include "install/files.h"
#include "install/service_control.h"
#include "core/log.h"
#include "platform/files.h"

namespace velto::install {

Ops systemOps() {
  Ops o;
  o.download = [](const std::string& url, const std::string& dest, const std::string& hash) {
    return downloadWithVerification(url, dest, hash);
  };
  o.replace = [](const std::string& source, const std::string& dest) { return atomicReplace(source, dest); };
  o.copy = [](const std::string& source, const std::string& dest) { return copyFile(source, dest); };
  o.verify = [](const std::string& path, const std::string& hash) { return verifyFileHash(path, hash); };
  o.stopService = [](const std::string& name, Clock::duration limit) { return stopWindowsService(name, limit); };
  o.startService = [](const std::string& name, Clock::duration limit) { return startWindowsService(name, limit); };
  o.verifyServiceHealth = [](const std::string& name, Clock::duration limit) {
    return verifyServiceHealth(name, limit);
  };
  o.serviceState = [](const std::string& name) { return queryServiceState(name); };
  return o;
}

Error restoreBackup(const Ops& ops, const std::string& backup, const std::string& dest) {
  const std::string incoming = dest + ".rollback";
  Error err = ops.copy(backup, incoming);
  if (!err) {
    err = ops.replace(incoming, dest);
    // A program that has just failed to start can stay locked against
    // renaming for a while (seen under Wine) yet be written: better the
    // backup written in place than a release that cannot start.
    if (err) {
      log::printf("Warning: could not move the backup into place ({}): writing it over {} instead", err, dest);
      if (!ops.copy(backup, dest)) err = Error();
    }
  }
  (void)platform::removeFile(incoming);
  return err;
}

}  // namespace velto::install
