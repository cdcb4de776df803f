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

#include "core/build_info.h"
#include "core/gotext.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/private_files.h"
#include "platform/process.h"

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

// Starts the service; when the new executable will not start, puts the
// backup back and tries once more. Returns the first start's error.
Error startWithRollback(const UpdateConfig& config, const PerformerOptions& o, const std::string& name,
                        const std::string& backup, bool newExecutable) {
  log::printf("Starting Windows service {}...", name);
  Error err = o.ops.startService(name, o.startTimeout);
  if (err && newExecutable && config.RollbackOnFailure && !backup.empty()) {
    log::print("Service failed to start, rolling back...");
    (void)o.ops.copy(backup, config.ServiceExePath);
    (void)o.ops.startService(name, o.startTimeout);
  }
  return err;
}

Error performUpdateCore(const UpdateConfig& config, const PerformerOptions& o, RunState& run) {
  log::print("Waiting for parent process to exit...");
  if (Error e = o.waitForParent(o.parentTimeout)) log::printf("Warning: {}", e);

  log::print("Downloading updates...");
  std::map<std::string_view, std::string> staged;
  if (const UpdateFile* f = config.Manifest.file(kService)) {
    const std::string dest = platform::joinPath({config.StagingDir, kServiceExeName});
    if (Error e = o.ops.download(f->URL, dest, f->Hash)) {
      return Error::wrap("failed to download service executable", e);
    }
    staged[kService] = dest;
  }
  if (const UpdateFile* f = config.Manifest.file(kManager)) {
    const std::string dest = platform::joinPath({config.StagingDir, kManagerExeName});
    if (Error e = o.ops.download(f->URL, dest, f->Hash)) {
      log::printf("Warning: failed to download manager executable: {}", e);
    } else {
      staged[kManager] = dest;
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
    }
  }

  std::string serviceBackup;
  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    log::print("Creating backups...");
    if (staged.count(kService)) {
      const std::string path = platform::joinPath(
          {config.BackupDir, fmt::format("velto-etl-service-{}{}", backupStamp(nowOf(o)), kExeSuffix)});
      if (Error e = o.ops.copy(config.ServiceExePath, path)) {
        log::printf("Warning: failed to backup service executable: {}", e);
      } else {
        serviceBackup = path;
        run.serviceBackup = path;
      }
    }
    if (staged.count(kManager)) {
      const std::string path =
          platform::joinPath({config.BackupDir, fmt::format("velto-etl-{}{}", backupStamp(nowOf(o)), kExeSuffix)});
      if (Error e = o.ops.copy(config.ManagerExePath, path)) {
        log::printf("Warning: failed to backup manager executable: {}", e);
      }
    }
    if (!serviceBackup.empty()) {
      if (Error e = o.recordUpdate(serviceBackup)) log::printf("Warning: failed to record update for crash detection: {}", e);
    }
  }

  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    log::print("Replacing executables...");
    if (auto it = staged.find(kService); it != staged.end()) {
      if (Error e = o.ops.replace(it->second, config.ServiceExePath)) {
        if (config.RollbackOnFailure && !serviceBackup.empty()) {
          log::print("Rolling back service executable...");
          (void)o.ops.copy(serviceBackup, config.ServiceExePath);
        }
        // The old executable is in place: the service was stopped for
        // nothing and runs again.
        log::printf("Starting Windows service {}...", name);
        if (Error s = o.ops.startService(name, o.startTimeout)) log::printf("Warning: failed to start service: {}", s);
        run.settled = true;
        return Error::wrap("failed to replace service executable", e);
      }
      run.replaced = true;
    }
    if (auto it = staged.find(kManager); it != staged.end()) {
      if (Error e = o.ops.replace(it->second, config.ManagerExePath)) {
        log::printf("Warning: failed to replace manager executable: {}", e);
      }
    }
  }

  {
    auto lock = step(run);
    if (!lock) return abandonedError();
    // A release without the service executable still stopped the service.
    Error started = startWithRollback(config, o, name, serviceBackup, run.replaced);
    run.settled = true;
    if (started) return Error::wrap("failed to start service after update", started);
  }
  log::print("Verifying service health...");
  if (Error e = o.ops.verifyServiceHealth(name, o.healthTimeout)) log::printf("Warning: service health check failed: {}", e);

  log::print("Cleaning up...");
  for (const auto& [key, path] : staged) (void)platform::removeFile(path);
  cleanupOldBackups(config.BackupDir, o.keepBackups, o.recordedBackup ? o.recordedBackup() : std::string());
  return {};
}

// After the time limit: a service the run stopped is started again, with the
// backup restored when the new executable will not start.
void settleAfterTimeLimit(const UpdateConfig& config, const PerformerOptions& o, RunState& run) {
  std::string name, backup;
  bool replaced = false;
  // No step begins after this; one under way (a move, a copy, a service
  // request) is waited for.
  run.limitReached = true;
  {
    std::lock_guard lock(run.mu);
    run.abandoned = true;
    if (!run.stopped || run.settled) return;
    name = run.serviceName;
    backup = run.serviceBackup;
    replaced = run.replaced;
  }
  log::printf("Update time limit reached with service {} stopped: starting it again", name);
  if (Error e = startWithRollback(config, o, name, backup, replaced)) {
    log::printf("Warning: failed to start service: {}", e);
  }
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

Error performUpdateWithTimeout(const UpdateConfig& config, Clock::duration timeout, const PerformerOptions& opts) {
  auto run = std::make_shared<RunState>();
  auto outcome = std::make_shared<Outcome>();
  // The sequence may outlive this call: it owns copies of what it uses.
  std::thread([config, opts, run, outcome] {
    Error err = performUpdateCore(config, opts, *run);
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(err);
    outcome->cv.notify_all();
  }).detach();
  {
    std::unique_lock lock(outcome->mu);
    if (outcome->cv.wait_for(lock, timeout, [&] { return outcome->result.has_value(); })) return *outcome->result;
  }
  settleAfterTimeLimit(config, opts, *run);
  return errorf("update timed out after {}",
                gotext::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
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

  Error err = performUpdateWithTimeout(*config, opts.timeout, opts);
  if (err) {
    record.Error = err.message();
    log::printf("Update failed: {}", err);
  } else {
    record.Success = true;
    state.CurrentVersion = config->Manifest.Version;
    state.LastSuccessfulUpdate = nowOf(opts);
    log::print("Update completed successfully");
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
  // "<prefix><yyyymmdd-hhmmss><suffix>", newest first by their stamps.
  const auto stampOf = [](std::string_view name, std::string_view prefix) -> std::optional<std::string> {
    if (!name.starts_with(prefix) || !name.ends_with(kExeSuffix)) return std::nullopt;
    const std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - kExeSuffix.size());
    if (stamp.size() != 15 || stamp[8] != '-') return std::nullopt;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
    }
    return std::string(stamp);
  };
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> byKind;  // kind -> (stamp, path)
  std::error_code ec;
  const auto dir = std::filesystem::path(std::u8string(backupDir.begin(), backupDir.end()));
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto u8 = entry.path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    for (std::string_view prefix : {std::string_view("velto-etl-service-"), std::string_view("velto-etl-")}) {
      if (auto stamp = stampOf(name, prefix)) {
        byKind[std::string(prefix)].emplace_back(*stamp, platform::joinPath({backupDir, name}));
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
