// The update performer: the agent's own executable started a second time
// with "--perform-update" and the hand-over file. It downloads and verifies
// the release, stops the service, backs up and swaps the executables,
// starts and checks the service, rolls back on failure and records the
// outcome in the update state file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/constants.h"
#include "core/error.h"
#include "core/instant.h"
#include "install/ops.h"
#include "update/update_files.h"

namespace velto {

// The installed executables, beside each other in the install folder.
#ifdef _WIN32
inline constexpr std::string_view kServiceExeName = "velto-etl-service.exe";
inline constexpr std::string_view kManagerExeName = "velto-etl.exe";
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kServiceExeName = "velto-etl-service";
inline constexpr std::string_view kManagerExeName = "velto-etl";
inline constexpr std::string_view kExeSuffix = "";
#endif

// Backups kept of each executable by the clean-up after an update.
inline constexpr int keepBackupCount = 5;

struct PerformerOptions {
  install::Ops ops;  // all of them must be set
  std::function<std::string()> serviceName;                  // GetConfiguredServiceName
  std::function<Error(Clock::duration)> waitForParent;        // waitForParentExit
  std::function<Error(const std::string&)> recordUpdate;      // RecordUpdateForCrashDetection
  // The backup the crash history names; the clean-up never deletes it.
  std::function<std::string()> recordedBackup;
  std::function<Instant()> now;  // Instant::now
  std::string version;           // the build's Version when empty
  Clock::duration timeout = updateTimeout;
  Clock::duration parentTimeout = parentExitTimeout;
  Clock::duration stopTimeout = serviceStopTimeout;
  Clock::duration startTimeout = serviceStartTimeout;
  Clock::duration healthTimeout = serviceHealthTimeout;
  int keepBackups = keepBackupCount;
};

// The performer's whole run for the hand-over file at configFile.
Error performUpdate(const std::string& configFile, const PerformerOptions& opts);
// The same with the real install module, service manager and crash history.
Error PerformUpdate(const std::string& configFile);

// performUpdateCore under a time limit. A service stopped by the run is
// never left stopped when the limit passes, and a step that changes the
// installed files finishes before the run gives up.
Error performUpdateWithTimeout(const UpdateConfig& config, Clock::duration timeout, const PerformerOptions& opts);

// Waits, checking every interval, for the process that started this one.
Error waitForParentExit(Clock::duration timeout, Clock::duration interval = parentExitCheckInterval);

// Deletes all but the keepCount newest backups of each executable in
// backupDir, never the one at `keep`.
void cleanupOldBackups(const std::string& backupDir, int keepCount, const std::string& keep = {});

// "20060102-150405" in the instant's own zone: the stamp of a backup's name.
std::string backupStamp(const Instant& t);

}  // namespace velto
