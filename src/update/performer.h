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
#include "install/names.h"
#include "install/ops.h"
#include "update/update_files.h"

namespace velto {

// The installed executables, beside each other in the install folder.
using install::kExeSuffix;
using install::kManagerExeName;
using install::kServiceExeName;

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
  Clock::duration stopTimeout = updateServiceStopTimeout;
  Clock::duration startTimeout = serviceStartTimeout;
  Clock::duration healthTimeout = serviceHealthTimeout;
  int keepBackups = keepBackupCount;
  // Whether a release's manager executable is installed.
  bool replaceManager = install::kSelfUpdateReplacesManager;
};

// The performer's whole run for the hand-over file at configFile.
Error performUpdate(const std::string& configFile, const PerformerOptions& opts);
// The same with the real install module, service manager and crash history.
Error PerformUpdate(const std::string& configFile);

// What a run left the service with.
struct UpdateSummary {
  bool serviceStopped = false;     // the run asked for the service to stop
  bool newServiceInPlace = false;  // the new service executable is installed
  bool serviceRunning = false;     // the last start the run asked for succeeded
};

// performUpdateCore under a time limit. A service stopped by the run is
// never left stopped when the limit passes, and a step that changes the
// installed files finishes before the run gives up; once the run has
// started the service again, its own result is the outcome.
Error performUpdateWithTimeout(const UpdateConfig& config, Clock::duration timeout, const PerformerOptions& opts,
                               UpdateSummary* summary = nullptr);

// Waits, checking every interval, for the process that started this one.
Error waitForParentExit(Clock::duration timeout, Clock::duration interval = parentExitCheckInterval);

// Deletes all but the keepCount newest backups of each executable in
// backupDir, never the one at `keep`.
void cleanupOldBackups(const std::string& backupDir, int keepCount, const std::string& keep = {});

// "20060102-150405" in the instant's own zone: the stamp of a backup's name.
std::string backupStamp(const Instant& t);

}  // namespace velto
