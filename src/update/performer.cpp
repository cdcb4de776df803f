#include "update/performer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/callback_guard.h"
#include "core/build_info.h"
#include "core/gotext.h"
#include "core/log.h"
#include "platform/event_log.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "install/names.h"

namespace velto {
namespace {

constexpr std::string_view kService = "service";
constexpr std::string_view kManager = "manager";

// What one run has done to the service, shared between the sequence and the
// time limit. The sequence holds the lock for every step that changes the
// installation; once the limit has passed (abandoned) it takes no further
// step, and the limit's side settles the service.
struct RunState {
  std::mutex mu;
  std::atomic<bool> limitReached{false};  // set before the lock is taken
  bool abandoned = false;
  bool stopped = false;    // the stop has been asked for
  bool replaced = false;   // the new service executable is in place
  bool settled = false;    // the sequence has started the service again or given up on it
  bool running = false;    // the last start asked for succeeded
  std::string serviceName;
  std::string serviceBackup;
};

// The lock of one step, or none when the run has been abandoned.
std::optional<std::unique_lock<std::mutex>> step(RunState& run) {
  std::unique_lock lock(run.mu);
  if (run.abandoned || run.limitReached) return std::nullopt;
  return lock;
}

Error abandonedError() { return Error::make("update abandoned at its time limit"); }

Instant nowOf(const PerformerOptions& o) { return o.now ? o.now() : Instant::now(); }

std::string versionOf(const PerformerOptions& o) { return o.version.empty() ? build::Version : o.version; }

// The verified download of a release file is written beside the file it
// replaces: a rename within one folder cannot fail for crossing file
// systems (the data folder and the install folder may be on different
// volumes or, under systemd's sandbox, different mounts).
std::string incomingPath(const std::string& installed) { return installed + ".new"; }

void removeIncoming(const std::string& installed) {
  (void)platform::removeFile(incomingPath(installed));
  (void)platform::removeFile(incomingPath(installed) + ".tmp");
}

// Starts the service with the executable in place; the run ends settled.
void startAgain(const PerformerOptions& o, RunState& run) {
  log::printf("Starting Windows service {}...", run.serviceName);
  if (Error e = o.ops.startService(run.serviceName, o.startTimeout)) {
    log::printf("Warning: failed to start service: {}", e);
  } else {
    run.running = true;
  }
  run.settled = true;
}

// Starts the service; when the new executable will not start, stops what is
// left of it, puts the backup back and starts once more. Returns the first
// start's error.
Error startWithRollback(const UpdateConfig& config, const PerformerOptions& o, RunState& run) {
  log::printf("Starting Windows service {}...", run.serviceName);
  Error err = o.ops.startService(run.serviceName, o.startTimeout);
  run.settled = true;
  if (!err) {
    run.running = true;
    return {};
  }
  if (run.replaced && config.RollbackOnFailure && !run.serviceBackup.empty()) {
    log::print("Service failed to start, rolling back...");
    // A release that hangs while starting still holds the service.
    if (Error e = o.ops.stopService(run.serviceName, o.stopTimeout)) {
      log::printf("Warning: failed to stop service for rollback: {}", e);
    }
    if (Error e = install::restoreBackup(o.ops, run.serviceBackup, config.ServiceExePath)) {
      log::printf("Warning: failed to restore the service executable from {}: {}", run.serviceBackup, e);
    } else {
      run.replaced = false;
    }
    startAgain(o, run);
  }
  return err;
}

Error performUpdateCore(const UpdateConfig& config, const PerformerOptions& o, RunState& run) {
  log::print("Waiting for parent process to exit...");
  if (Error e = o.waitForParent(o.parentTimeout)) log::printf("Warning: {}", e);

  // Whatever way the run ends, no downloaded file is left beside the
  // installed ones.
  struct Leftovers {
    const UpdateConfig& c;
    ~Leftovers() {
      removeIncoming(c.ServiceExePath);
      removeIncoming(c.ManagerExePath);
    }
  } leftovers{config};

  log::print("Downloading updates...");
  std::map<std::string_view, const UpdateFile*> staged;
  const UpdateFile* serviceFile = config.Manifest.file(kService);
  if (serviceFile) {
    if (Error e = o.ops.download(serviceFile->URL, incomingPath(config.ServiceExePath), serviceFile->Hash)) {
      return Error::wrap("failed to download service executable", e);
    }
    staged[kService] = serviceFile;
  }
  if (const UpdateFile* f = config.Manifest.file(kManager); f && !o.replaceManager) {
    log::print("Skipping manager executable: it belongs to root here, velto-etl install replaces it");
  } else if (f) {
    if (Error e = o.ops.download(f->URL, incomingPath(config.ManagerExePath), f->Hash)) {
      log::printf("Warning: failed to download manager executable: {}", e);
    } else {
      staged[kManager] = f;
    }
  }
  if (staged.empty()) return Error::make("no files to update");

  const std::string name = o.serviceName();
  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    run.stopped = true;
    run.serviceName = name;
    log::printf("Stopping Windows service {}...", name);
    if (Error e = o.ops.stopService(name, o.stopTimeout)) {
      log::printf("Warning: failed to stop service (it may not be running): {}", e);
      // Files are replaced only under a service that has stopped, or that
      // is not installed at all (an agent run in a console).
      auto state = o.ops.serviceState(name);
      const bool down = state ? *state == platform::service::StateStopped : state.error().is(ErrorKind::NotFound);
      if (!down) {
        startAgain(o, run);
        return Error::wrap("failed to stop service", e);
      }
    }
  }

  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    log::print("Creating backups...");
    if (staged.count(kService)) {
      const std::string path = platform::joinPath(
          {config.BackupDir, install::backupName(install::kServiceBackupPrefix, backupStamp(nowOf(o)))});
      // Without a backup nothing could be rolled back: the update stops here.
      if (Error e = o.ops.copy(config.ServiceExePath, path)) {
        (void)platform::removeFile(path);
        startAgain(o, run);
        return Error::wrap("failed to backup service executable", e);
      }
      run.serviceBackup = path;
    }
    if (staged.count(kManager)) {
      const std::string path = platform::joinPath(
          {config.BackupDir, install::backupName(install::kManagerBackupPrefix, backupStamp(nowOf(o)))});
      if (Error e = o.ops.copy(config.ManagerExePath, path)) {
        log::printf("Warning: failed to backup manager executable: {}", e);
      }
    }
    // Without the record a release that crash-loops would never be rolled back.
    if (!run.serviceBackup.empty()) {
      if (Error e = o.recordUpdate(run.serviceBackup)) {
        startAgain(o, run);
        return Error::wrap("failed to record update for crash detection", e);
      }
    }
  }

  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    log::print("Replacing executables...");
    if (staged.count(kService)) {
      // Checked again just before the move: the file is the one verified.
      const std::string incoming = incomingPath(config.ServiceExePath);
      if (Error e = o.ops.verify(incoming, serviceFile->Hash)) {
        startAgain(o, run);
        return Error::wrap("failed to replace service executable", e);
      }
      if (Error e = o.ops.replace(incoming, config.ServiceExePath)) {
        // The move puts the old file back when it can; the backup covers
        // the case where it could not.
        if (config.RollbackOnFailure && !run.serviceBackup.empty()) {
          log::print("Rolling back service executable...");
          if (Error r = install::restoreBackup(o.ops, run.serviceBackup, config.ServiceExePath)) {
            log::printf("Warning: failed to restore the service executable from {}: {}", run.serviceBackup, r);
          }
        }
        // The old executable is in place: the service was stopped for
        // nothing and runs again.
        startAgain(o, run);
        return Error::wrap("failed to replace service executable", e);
      }
      run.replaced = true;
    }
    if (auto it = staged.find(kManager); it != staged.end()) {
      const std::string incoming = incomingPath(config.ManagerExePath);
      Error e = o.ops.verify(incoming, it->second->Hash);
      if (!e) e = o.ops.replace(incoming, config.ManagerExePath);
      if (e) log::printf("Warning: failed to replace manager executable: {}", e);
    }
  }

  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    // A release without the service executable still stopped the service.
    if (Error started = startWithRollback(config, o, run)) {
      return Error::wrap("failed to start service after update", started);
    }
  }
  log::print("Verifying service health...");
  if (Error e = o.ops.verifyServiceHealth(name, o.healthTimeout)) log::printf("Warning: service health check failed: {}", e);

  log::print("Cleaning up...");  // the downloads left beside the programs go as the run returns
  cleanupOldBackups(config.BackupDir, o.keepBackups, o.recordedBackup ? o.recordedBackup() : std::string());
  return {};
}

// After the time limit: a service the run stopped is started again, with the
// backup restored when the new executable will not start. True when the
// sequence had settled the service itself: its own result then stands.
bool settleAfterTimeLimit(const UpdateConfig& config, const PerformerOptions& o, RunState& run) {
  // No step begins after this; one under way (a move, a copy, a service
  // request) is waited for.
  run.limitReached = true;
  std::lock_guard lock(run.mu);
  if (run.settled) return true;
  run.abandoned = true;
  if (!run.stopped) return false;
  log::printf("Update time limit reached with service {} stopped: starting it again", run.serviceName);
  if (Error e = startWithRollback(config, o, run)) log::printf("Warning: failed to start service: {}", e);
  return false;
}

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;
};

}  // namespace

std::string backupStamp(const Instant& t) {
  const gotext::DateTime d = t.civil();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

Error performUpdateWithTimeout(const UpdateConfig& config, Clock::duration timeout, const PerformerOptions& opts,
                               UpdateSummary* summary) {
  auto run = std::make_shared<RunState>();
  auto outcome = std::make_shared<Outcome>();
  // The sequence may outlive this call: it owns copies of what it uses.
  std::thread([config, opts, run, outcome] {
    Error err = guardTask("update", [&] { return performUpdateCore(config, opts, *run); });
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(err);
    outcome->cv.notify_all();
  }).detach();
  const auto finished = [&] { return outcome->result.has_value(); };
  std::optional<Error> result;
  {
    std::unique_lock lock(outcome->mu);
    if (outcome->cv.wait_for(lock, timeout, finished)) result = *outcome->result;
  }
  if (!result) {
    if (settleAfterTimeLimit(config, opts, *run)) {
      // The service runs again; what is left (the health check, the
      // clean-up) is bounded, and the sequence's own result is the outcome.
      std::unique_lock lock(outcome->mu);
      outcome->cv.wait(lock, finished);
      result = *outcome->result;
    } else {
      result = errorf("update timed out after {}",
                      gotext::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
    }
  }
  if (summary) {
    std::lock_guard lock(run->mu);
    summary->serviceStopped = run->stopped;
    summary->newServiceInPlace = run->replaced;
    summary->serviceRunning = run->running;
  }
  return *result;
}

Error performUpdate(const std::string& configFile, const PerformerOptions& opts) {
  auto text = platform::readFile(configFile);
  if (!text) return Error::wrap("failed to read config file", text.error());
  auto config = decodeUpdateConfig(*text);
  if (!config) return Error::wrap("failed to unmarshal config", config.error());
  log::printf("Starting update process for job {}", config->JobID);

  UpdateState state;
  if (auto loaded = loadUpdateState(config->StateFile)) {
    state = std::move(loaded).value();
  } else {
    state.CurrentVersion = versionOf(opts);
  }
  UpdateRecord record;
  record.Timestamp = nowOf(opts);
  record.FromVersion = state.CurrentVersion;
  record.ToVersion = config->Manifest.Version;

  UpdateSummary summary;
  Error err = performUpdateWithTimeout(*config, opts.timeout, opts, &summary);
  if (err) {
    record.Error = err.message();
    log::printf("Update failed: {}", err);
    if (summary.serviceStopped) {
      // Which program the service is left with, in the record too.
      const std::string what = !summary.serviceRunning ? "the service is not running"
                               : summary.newServiceInPlace
                                   ? fmt::format("the service runs the new executable, version {}", config->Manifest.Version)
                                   : fmt::format("the service runs the previous executable, version {}", state.CurrentVersion);
      log::printf("After the failed update {}", what);
      record.Error += fmt::format(" ({})", what);
    }
    platform::eventlog::report(platform::eventlog::Event::UpdateFailed,
                               {record.FromVersion, record.ToVersion, record.Error});
    if (summary.newServiceInPlace) state.CurrentVersion = config->Manifest.Version;
  } else {
    record.Success = true;
    state.CurrentVersion = config->Manifest.Version;
    state.LastSuccessfulUpdate = nowOf(opts);
    log::print("Update completed successfully");
    platform::eventlog::report(platform::eventlog::Event::UpdateSucceeded, {record.FromVersion, record.ToVersion});
  }
  state.UpdateInProgress = false;
  if (!state.UpdateHistory) state.UpdateHistory.emplace();
  state.UpdateHistory->push_back(std::move(record));
  if (Error e = saveUpdateState(config->StateFile, state)) log::printf("Warning: could not save update state: {}", e);
  (void)platform::removeFile(configFile);
  return err;
}

Error waitForParentExit(Clock::duration timeout, Clock::duration interval) {
  const std::uint32_t parent = platform::parentProcessId();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Clock::now() >= deadline) return Error::make("parent process did not exit within timeout");
    if (!platform::processRunning(parent)) return {};
    std::this_thread::sleep_for(interval);
  }
}

void cleanupOldBackups(const std::string& backupDir, int keepCount, const std::string& keep) {
  log::printf("Cleaning up old backups in {}", backupDir);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> byKind;  // kind -> (stamp, path)
  std::error_code ec;
  const auto dir = std::filesystem::path(std::u8string(backupDir.begin(), backupDir.end()));
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto u8 = entry.path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    // Newest first by their stamps.
    for (std::string_view prefix : {install::kServiceBackupPrefix, install::kManagerBackupPrefix}) {
      if (std::string stamp = install::backupStampOf(name, prefix); !stamp.empty()) {
        byKind[std::string(prefix)].emplace_back(std::move(stamp), platform::joinPath({backupDir, name}));
        break;
      }
    }
  }
  const std::string kept = keep.empty() ? std::string() : platform::cleanPath(keep);
  for (auto& [kind, list] : byKind) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = static_cast<std::size_t>(std::max(keepCount, 0)); i < list.size(); ++i) {
      const std::string& path = list[i].second;
      if (platform::cleanPath(path) == kept) continue;  // the crash-loop rollback restores this one
      if (Error e = platform::removeFile(path)) {
        log::printf("Warning: failed to remove old backup: {}", e);
      } else {
        log::printf("Removed old backup {}", path);
      }
    }
  }
}

}  // namespace velto
