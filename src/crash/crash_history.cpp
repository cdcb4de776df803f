/*
 * Judges from a small JSON file whether restarts follow an update too closely, and can put the
 * backed up executable back. Recording an update stores its time and backup path; recording a
 * start loads the file, lets assessStart judge it and saves the trimmed list of starts. The file
 * is the only state these operations share, so the rollback reads the backup path from disk again,
 * and it clears the history only once the restore has succeeded.
 */
#include "crash/crash_history.h"

#include <filesystem>

#include "config/config.h"
#include "core/gotext.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "install/names.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/private_files.h"
#include "platform/system.h"

namespace velto {
namespace {

constexpr std::string_view kHistoryFile = "crash-history.json";

Instant nowOf(const CrashOptions& opts) { return opts.now ? opts.now() : Instant::now(); }

std::string pathOf(const CrashOptions& opts) {
  return opts.historyPath.empty() ? getCrashHistoryPath() : opts.historyPath;
}

}  // namespace

bool isUpdateBackup(const std::string& path, const std::string& backupDir) {
  // The folder is compared as text and must be the direct parent, so a backup in a subfolder of
  // backupDir is refused.
  if (platform::dirOf(path) != platform::cleanPath(backupDir)) return false;
  if (install::backupStampOf(platform::baseOf(path), install::kServiceBackupPrefix).empty()) return false;
  // A plain file, not a link to one elsewhere.
  std::error_code ec;
  // symlink_status looks at the entry itself, where status would follow a link and report its
  // target. The u8string makes the path's bytes read as UTF-8 and not in the Windows code page.
  const auto st = std::filesystem::symlink_status(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  return !ec && std::filesystem::is_regular_file(st);
}

Result<std::string> encodeCrashHistory(const CrashHistory& history) {
  std::string out;
  json::Writer w(out, "  ");
  w.beginObject();
  w.key("start_times");
  if (!history.StartTimes) {
    w.null();
  } else {
    w.beginArray();
    for (const Instant& t : *history.StartTimes) {
      if (Error e = t.toJSON(w)) return e;
    }
    w.endArray();
  }
  w.key("last_update_time");
  if (Error e = history.LastUpdateTime.toJSON(w)) return e;
  if (!history.BackupPath.empty()) {
    w.key("backup_path");
    w.str(history.BackupPath);
  }
  w.endObject();
  return out;
}

Result<CrashHistory> decodeCrashHistory(std::string_view text) {
  CrashHistory h;
  json::Record r("lib.CrashHistory");
  r.custom("start_times",
           [&h](const json::Value& v, const json::FieldContext& ctx) -> Error {
             if (v.isNull()) {
               // Null stays apart from an empty array: recording an update on such a file writes
               // null back, not [].
               h.StartTimes.reset();
               return {};
             }
             std::vector<Instant> list;
             Error e = json::decodeArray(v, "[]time.Time", ctx, [&list](const json::Value& el, const json::FieldContext&) {
               Instant t;
               if (Error err = Instant::fromJSON(el, t)) return err;
               list.push_back(t);
               return Error();
             });
             if (e) return e;
             h.StartTimes = std::move(list);
             return {};
           },
           /*decodeNull=*/true)
      .custom("last_update_time",
              [&h](const json::Value& v, const json::FieldContext&) { return Instant::fromJSON(v, h.LastUpdateTime); })
      .field("backup_path", h.BackupPath);
  // The readers above hold references to h and fill it during this call.
  if (Error e = json::unmarshal(text, r)) return e;
  return h;
}

std::string getCrashHistoryPath() { return crashHistoryPathIn(platform::dataDirectory()); }

std::string crashHistoryPathIn(std::string_view dataDir) { return platform::joinPath({dataDir, kHistoryFile}); }

// Only a missing file counts as empty; an unreadable or malformed one is an error. The callers
// treat that differently: recording a start or an update goes on with an empty history, while a
// rollback stops.
Result<CrashHistory> loadCrashHistory(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return CrashHistory{};
    return Error::wrap("failed to read crash history", text.error());
  }
  auto h = decodeCrashHistory(*text);
  if (!h) return Error::wrap("failed to parse crash history", h.error());
  return h;
}

Error saveCrashHistory(const std::string& path, const CrashHistory& history) {
  if (Error e = platform::makePrivateDirectory(platform::dirOf(path))) return Error::wrap("failed to create directory", e);
  // Encoding is finished before the file is touched, so a failure here leaves the previous history
  // in place.
  auto text = encodeCrashHistory(history);
  if (!text) return Error::wrap("failed to marshal crash history", text.error());
  if (Error e = platform::writeFileAtomically(path, *text)) return Error::wrap("failed to write crash history", e);
  return {};
}

// With a window of 5 minutes and a threshold of 3, take an update at 12:00:00, stored starts at
// 12:00:10 and 12:00:40, and now 12:01:10. The cutoff is 11:56:10, all three starts are recent and
// follow the update, so the verdict is CrashLoop. Had the update come at 12:00:20, only two starts
// would follow it and the verdict would stay Fine.
StartAssessment assessStart(const CrashHistory& history, const Instant& now, std::chrono::nanoseconds window,
                            int threshold) {
  StartAssessment a;
  const Instant cutoff = now.add(-window);
  // Beyond this an instant was read from a clock that has since been set
  // back: it is not recent, and it would break the list's order.
  const Instant horizon = now.add(clockSkewTolerance);
  const auto recent = [&](const Instant& t) { return t.after(cutoff) && !t.after(horizon); };
  for (const Instant& t : history.StartTimes.value_or(std::vector<Instant>{})) {
    // Starts get no use of the skew tolerance: one later than now is dropped, so that now,
    // appended next, stays the newest entry.
    if (recent(t) && !t.after(now)) a.recentStarts.push_back(t);
  }
  // False only for a window of zero or less, which leaves even the current start out.
  if (now.after(cutoff)) a.recentStarts.push_back(now);
  // An update stamped slightly ahead of now still counts as recent, within the tolerance.
  a.updateRecent = !history.LastUpdateTime.isZero() && recent(history.LastUpdateTime);
  // Only the starts after the update can be the new version's: an old
  // version restarting before it (the very case an update is sent to fix)
  // says nothing about the new one.
  for (const Instant& t : a.recentStarts) {
    if (a.updateRecent && !history.LastUpdateTime.after(t)) ++a.startsSinceUpdate;
  }
  // The threshold is first held against all recent starts, those before the update included.
  // Enough of them with too few since a recent update matches no branch below and stays Fine.
  if (static_cast<int>(a.recentStarts.size()) < threshold) return a;
  if (history.LastUpdateTime.isZero()) {
    a.verdict = StartVerdict::NoUpdateHistory;
  } else if (!a.updateRecent) {
    a.verdict = StartVerdict::NoRecentUpdate;
  } else if (a.startsSinceUpdate >= threshold) {
    a.verdict = StartVerdict::CrashLoop;
  }
  return a;
}

bool recordStartup(const CrashOptions& opts) {
  const std::string path = pathOf(opts);
  CrashHistory history;
  if (auto loaded = loadCrashHistory(path)) {
    history = std::move(loaded).value();
  } else {
    log::printf("Warning: could not load crash history: {}", loaded.error());
  }

  const Instant now = nowOf(opts);
  StartAssessment a = assessStart(history, now, opts.window, opts.threshold);
  // Writing back only the recent starts keeps the file from growing with every restart.
  history.StartTimes = a.recentStarts;

  bool crashLoop = false;
  switch (a.verdict) {
    case StartVerdict::Fine: break;
    case StartVerdict::NoUpdateHistory:
      log::print("Warning: Multiple restarts detected but no update history, cannot rollback");
      break;
    case StartVerdict::CrashLoop:
      log::printf("WARNING: Crash loop detected! {} restarts within {} after update at {}", a.startsSinceUpdate,
                  gotext::formatDuration(opts.window), history.LastUpdateTime.goString());
      crashLoop = true;
      break;
    case StartVerdict::NoRecentUpdate:
      log::print("Warning: Multiple restarts detected but no recent update, skipping rollback");
      break;
  }

  // A failed save does not change the result: the verdict was reached from the history in memory.
  if (Error e = saveCrashHistory(path, history)) log::printf("Warning: could not save crash history: {}", e);
  return crashLoop;
}

Error recordUpdateForCrashDetection(const std::string& backupPath, const CrashOptions& opts) {
  const std::string path = pathOf(opts);
  CrashHistory history;
  // The recorded starts are kept, since assessStart does not count those before the new update
  // time against it. A history that fails to load is replaced by one holding just this update.
  if (auto loaded = loadCrashHistory(path)) history = std::move(loaded).value();
  history.LastUpdateTime = nowOf(opts);
  history.BackupPath = backupPath;
  return saveCrashHistory(path, history);
}

Error clearCrashHistory(const std::string& path) {
  Error e = platform::removeFile(path);
  if (e && !e.is(ErrorKind::NotFound)) return Error::wrap("failed to remove crash history", e);
  return {};
}

Error performCrashLoopRollback(const CrashOptions& opts) {
  const std::string path = pathOf(opts);
  auto history = loadCrashHistory(path);
  if (!history) return Error::wrap("failed to load crash history", history.error());
  // A missing history file ends here too, because it loads as an empty history.
  if (history->BackupPath.empty()) return Error::make("no backup path available for rollback");
  // The history is only a file: it may name nothing but a backup the
  // update made, never another program to put in the service's place.
  const std::string backupDir = platform::joinPath({platform::dirOf(path), "backup"});
  if (!isUpdateBackup(history->BackupPath, backupDir)) {
    return errorf("refusing to restore {}: not a service backup in {}", history->BackupPath, backupDir);
  }
  auto exe = opts.executablePath ? opts.executablePath() : platform::executablePath();
  if (!exe) return Error::wrap("failed to get executable path", exe.error());
  log::printf("Performing crash loop rollback from {} to {}", history->BackupPath, *exe);

  const std::string service = opts.serviceName ? opts.serviceName() : GetConfiguredServiceName();
  // In a service run this process is the service: stopping it would end the
  // rollback half done, and starting it would wait for this very process.
  // Its manager starts it again when it exits after the rollback.
  const bool self = opts.isServiceProcess && opts.isServiceProcess();
  if (self) {
    log::printf("Service {} runs in this process: it restarts with the restored executable when this process exits",
                service);
  } else if (Error e = opts.ops.stopService(service, opts.stopTimeout)) {
    // A failed stop is no reason to give up, as the restore moves the running file aside instead
    // of writing to it.
    log::printf("Warning: failed to stop service for rollback: {}", e);
  }

  // Windows lets a running executable be renamed but not written: the backup
  // is copied beside it and moved into its place, the running file aside.
  if (Error e = install::restoreBackup(opts.ops, history->BackupPath, *exe)) {
    // Returning before the history is cleared keeps the backup path on disk for another attempt.
    return Error::wrap("failed to restore backup", e);
  }

  // This comes before the service is started, so that the restored executable finds neither the
  // old starts nor the update time, which would otherwise count towards another crash loop.
  if (Error e = clearCrashHistory(path)) log::printf("Warning: failed to clear crash history: {}", e);

  if (!self) {
    if (Error e = opts.ops.startService(service, opts.startTimeout)) {
      return Error::wrap("failed to start service after rollback", e);
    }
  }
  log::print("Crash loop rollback completed successfully");
  return {};
}

}  // namespace velto
