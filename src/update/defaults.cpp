// The performer as the program runs it: the real install module, service
// manager, configuration and crash history.
#include "config/config.h"
#include "crash/crash_history.h"
#include "update/performer.h"

namespace velto {

Error PerformUpdate(const std::string& configFile) {
  PerformerOptions o;
  o.ops = install::systemOps();
  o.serviceName = [] { return GetConfiguredServiceName(); };
  o.waitForParent = [](Clock::duration limit) { return waitForParentExit(limit); };
  o.recordUpdate = [](const std::string& backup) { return RecordUpdateForCrashDetection(backup); };
  o.recordedBackup = [] {
    auto h = loadCrashHistory(getCrashHistoryPath());
    return h ? h->BackupPath : std::string();
  };
  return performUpdate(configFile, o);
}

}  // namespace velto
