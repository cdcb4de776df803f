// Crash-loop protection: every normal start is recorded in a small history
// file, and three starts within five minutes of an update restore the backed
// up service executable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/error.h"
#include "core/instant.h"
#include "install/ops.h"

namespace velto {

struct CrashHistory {
  // "start_times": the starts inside the window at the last start, oldest
  // first. Empty (not an empty list) is Go's nil list, written as null.
  std::optional<std::vector<Instant>> StartTimes;
  // "last_update_time": the zero instant when no update was recorded.
  Instant LastUpdateTime;
  // "backup_path", omitted when empty.
  std::string BackupPath;
};

// The file's exact form: two-space indentation, keys in the order above,
// no line feed at the end.
Result<std::string> encodeCrashHistory(const CrashHistory& history);
Result<CrashHistory> decodeCrashHistory(std::string_view text);

// crash-history.json in the data folder (or in the one given).
std::string getCrashHistoryPath();
std::string crashHistoryPathIn(std::string_view dataDir);
// A missing file is an empty history.
Result<CrashHistory> loadCrashHistory(const std::string& path);
// Creates the (private) folder and replaces the file as a whole.
Error saveCrashHistory(const std::string& path, const CrashHistory& history);

// What the crash-loop code acts on. Empty members take the real ones.
struct CrashOptions {
  std::string historyPath;          // getCrashHistoryPath()
  std::function<Instant()> now;     // Instant::now
  std::chrono::nanoseconds window = CrashLoopWindow;
  int threshold = CrashLoopThreshold;
  std::function<Result<std::string>()> executablePath;  // platform::executablePath
  std::function<std::string()> serviceName;             // GetConfiguredServiceName
  // Whether this process is the service itself (a service run, not a
  // console): it then neither stops nor starts its own service.
  std::function<bool()> isServiceProcess;
  install::Ops ops;  // all of them must be set
  Clock::duration stopTimeout = serviceStopTimeout;
  Clock::duration startTimeout = serviceStartTimeout;
};

// What a start at `now` finds in the history: the starts that stay (those
// later than now minus the window and not after now, `now` included) and
// what they make of it. Instants ahead of now by more than the clock's
// tolerance are not recent.
enum class StartVerdict {
  Fine,             // fewer starts than the threshold
  CrashLoop,        // enough starts after an update within the window
  NoUpdateHistory,  // enough starts, no update ever recorded
  NoRecentUpdate,   // enough starts, the update is older than the window
};
struct StartAssessment {
  std::vector<Instant> recentStarts;
  bool updateRecent = false;  // an update recorded within the window
  int startsSinceUpdate = 0;  // recent starts at or after that update
  StartVerdict verdict = StartVerdict::Fine;
};
StartAssessment assessStart(const CrashHistory& history, const Instant& now, std::chrono::nanoseconds window,
                            int threshold);

// Records this start; true when the recent starts form a crash loop after
// an update. Every failure inside is logged and absorbed.
bool recordStartup(const CrashOptions& opts);
// Whether path is a backup of the service executable that the update made:
// a plain file in backupDir named as those backups are named.
bool isUpdateBackup(const std::string& path, const std::string& backupDir);
// Restores the recorded backup over the running executable; refuses any
// file but one of the update's backups (in "backup" beside the history).
Error performCrashLoopRollback(const CrashOptions& opts);
// Notes the time of an update and the path of its service backup.
Error recordUpdateForCrashDetection(const std::string& backupPath, const CrashOptions& opts);
Error clearCrashHistory(const std::string& path);

// The same with the real clock, paths, configuration and install module.
std::pair<bool, Error> RecordStartup();
Error PerformCrashLoopRollback();
Error RecordUpdateForCrashDetection(const std::string& backupPath);
Error ClearCrashHistory();

}  // namespace velto
