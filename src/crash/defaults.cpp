// The crash-loop operations as the program uses them: the real clock, data
// folder, configuration, service manager and file operations.
#include "crash/crash_history.h"
#include "platform/system.h"

namespace velto {
namespace {

CrashOptions systemOptions() {
  CrashOptions o;
  o.isServiceProcess = [] {
    auto interactive = platform::isInteractiveSession();
    return interactive && !*interactive;
  };
  o.ops = install::systemOps();
  return o;
}

}  // namespace

std::pair<bool, Error> RecordStartup() { return {recordStartup(systemOptions()), Error()}; }

Error PerformCrashLoopRollback() { return performCrashLoopRollback(systemOptions()); }

Error RecordUpdateForCrashDetection(const std::string& backupPath) {
  return recordUpdateForCrashDetection(backupPath, systemOptions());
}

Error ClearCrashHistory() { return clearCrashHistory(getCrashHistoryPath()); }

}  // namespace velto
