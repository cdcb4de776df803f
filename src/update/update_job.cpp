/*
 * Handles an update job inside the running agent and hands the real work to a detached performer
 * process. runUpdate fetches the manifest, compares versions, marks the update as in progress in
 * the state file, drains the job queue and spawns the performer with a hand-over file. That mark
 * ties the steps together: once it is set, a failure here must clear it again and resume the job
 * manager, whereas after a successful spawn it stays set when runUpdate returns. File and unit
 * names derive from the job id, so that the performer can work out its log path from the hand-over
 * path alone.
 */
#include "update/update_job.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "cloud/http_client.h"
#include "core/callback_guard.h"
#include "core/build_info.h"
#include "core/gotext.h"
#include "core/log.h"
#include "jobs/job_manager.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/private_files.h"
#include "platform/system.h"
#include "update/manifest_signature.h"
#include "update/performer.h"

namespace velto {
namespace {

// Passed by spawnUpdateSubprocess and looked for by isUpdateSubprocess, so both ends agree on one
// spelling.
constexpr const char* kPerformUpdateArg = "--perform-update";

// Reading the in-progress flag and setting it are one step for the update
// jobs of this agent.
std::mutex& inProgressGuard() {
  // Created on first use, which C++ makes thread-safe. It orders the threads of this process only;
  // the flag itself lives in the state file.
  static std::mutex mu;
  return mu;
}

// Keeps the performer's handle: when it ends while this agent still runs, it
// failed before it stopped the service, and the agent takes jobs again.
void watchPerformer(std::unique_ptr<platform::ProcessHandle> performer, std::weak_ptr<JobManager> jobManager) {
  // The thread is detached so that the update job can return while the performer runs. It owns the
  // process handle, but holds the job manager weakly so as not to keep it alive.
  std::thread([performer = std::move(performer), jobManager = std::move(jobManager)] {
    // An exception that left the thread's function would end the whole agent through
    // std::terminate, so the body runs inside guardCallback.
    guardCallback("update subprocess watch", [&] {
      const int status = performer->wait();
      log::printf("Update subprocess {} ended (status {}) while the agent still runs: resuming the job manager",
                  performer->pid(), status);
      // If the job manager is already gone, lock() gives null and there is nothing to resume.
      if (auto jm = jobManager.lock()) jm->Resume();
    });
  }).detach();
}

// The version an abandoned update was going to, from the hand-over file its
// performer left behind (the newest, when there are several); the files go.
std::string takeAbandonedTarget(const std::string& stagingDir) {
  std::string version;
  std::filesystem::file_time_type newest{};
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  const auto dir = std::filesystem::path(std::u8string(stagingDir.begin(), stagingDir.end()));
  // If the folder cannot be opened, the error code form gives an empty range instead of throwing,
  // and the result is an empty version.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto u8 = entry.path().filename().u8string();
    const std::string name(u8.begin(), u8.end());
    // Picks names such as "update-config-42.json"; performer logs and downloads in the same folder
    // are left alone.
    if (!name.starts_with("update-config-") || !name.ends_with(".json") || !entry.is_regular_file(ec)) continue;
    // Noted before the file is read, so one that cannot be read or decoded is removed as well.
    found.push_back(entry.path());
    const auto mtime = entry.last_write_time(ec);
    auto text = platform::readFile(platform::joinPath({stagingDir, name}));
    if (!text) continue;
    auto config = decodeUpdateConfig(*text);
    // Directory order is unspecified, so times decide. The first readable file is taken whatever
    // its time, as newest means nothing yet; after that only a later one replaces it. With files
    // from 10:00 for 1.4 and 11:00 for 1.5, the result is 1.5 in either order.
    if (config && (version.empty() || mtime > newest)) {
      version = config->Manifest.Version;
      newest = mtime;
    }
  }
  // Removal waits until the loop is over, because deleting entries during a directory walk makes
  // what the iterator still returns unspecified. A file that cannot be removed is passed over.
  for (const auto& p : found) std::filesystem::remove(p, ec);
  return version;
}

}  // namespace

// Turns a job id into text fit for a file or unit name. Other bytes become "_" and two hex digits,
// and since "_" itself is escaped too, different ids give different results: "a/b_1" becomes
// "a_2fb_5f1", which no other id yields.
std::string jobFileComponent(std::string_view jobId) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(jobId.size());
  for (const char ch : jobId) {
    // char may be signed, and a negative value would index outside kHex. As unsigned, the UTF-8
    // bytes of "é" give "_c3_a9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('_');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// takeAbandonedTarget and performerLogPathFor recognise this prefix and suffix, so a change here
// must be made there too.
std::string handOverFileName(std::string_view jobId) { return "update-config-" + jobFileComponent(jobId) + ".json"; }
std::string performerLogName(std::string_view jobId) { return "update-" + jobFileComponent(jobId) + ".log"; }
std::string performerUnitName(std::string_view jobId) { return "velto-etl-update@" + jobFileComponent(jobId) + ".service"; }

// Gets from the hand-over path to the log path without knowing the job id. The middle part is
// already escaped and is copied as it stands: "update-config-a_2fb.json" gives "update-a_2fb.log"
// in the same folder, just what performerLogName returns for "a/b". Any other kind of name gives
// an empty string.
std::string performerLogPathFor(const std::string& handOverPath) {
  constexpr std::string_view prefix = "update-config-";
  constexpr std::string_view suffix = ".json";
  const std::string name = platform::baseOf(handOverPath);
  // The prefix has 14 characters and the suffix 5, so names under 19 are refused before the length
  // for substr is worked out.
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return {};
  const std::string job = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return platform::joinPath({platform::dirOf(handOverPath), "update-" + job + ".log"});
}

#ifndef _WIN32
// Prepares a performer that runs as its own systemd unit: its output is sent to the log file, and
// the agent's process id, asked for by unit name, is put into the environment. Neither step is
// essential, so a failure is logged and the run goes on.
void adoptPerformerUnit(const std::string& handOverPath, const std::string& serviceUnit) {
  const std::string logPath = performerLogPathFor(handOverPath);
  if (logPath.empty()) {
    log::printf("Warning: {} names no hand-over file: the performer log stays in the journal", handOverPath);
  } else if (Error e = platform::appendOutputTo(logPath)) {
    log::printf("Warning: the performer log stays in the journal: {}", e);
  }
  auto pid = platform::unitMainProcess(serviceUnit);
  // A process id of 0 means that the unit has no main process. It is handled like a failed query,
  // and the variable is not set.
  if (!pid || *pid == 0) {
    log::printf("Warning: the agent's process id is not known ({}): the wait for it runs to its limit",
                pid ? serviceUnit + " has no main process" : pid.error().message());
    return;
  }
  (void)platform::setEnv(platform::kParentPidVariable, std::to_string(*pid));
}
#endif

bool isUpdateSubprocess() {
  // The argument counts at any position of the command line.
  for (const std::string& arg : platform::commandLine()) {
    if (arg == kPerformUpdateArg) return true;
  }
  return false;
}

Result<UpdateManifest> fetchUpdateManifest(const Context& ctx, const std::string& url,
                                           const std::vector<std::string>& publicKeys, Clock::duration timeout) {
  cloud::HttpClientOptions ho;
  ho.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  cloud::HttpClient client(ho);
  // Manifest and signature go through the same client, and both requests carry the job's context.
  const auto get = [&](const std::string& from) {
    cloud::HttpRequest req;
    req.url = from;
    req.ctx = &ctx;
    return client.send(req);
  };
  constexpr std::string_view fetchFailed = "failed to fetch update manifest";
  auto resp = get(url);
  if (!resp) return Error::wrap(fetchFailed, Error::wrap("failed to fetch manifest", resp.error()));
  if (resp->status != 200) return Error::wrap(fetchFailed, errorf("server returned status {}", resp->status));

  if (publicKeys.empty()) {
    log::print("Warning: the update manifest's signature was not checked: this build has no update keys");
  } else {
    auto sig = get(signatureURLFor(url));
    if (!sig) return Error::wrap("failed to fetch update manifest signature", sig.error());
    // A 404 has its own message, which tells a signature that was not published from a server that
    // failed. Both end the fetch.
    if (sig->status == 404) return Error::make("update manifest signature is missing");
    if (sig->status != 200) {
      return Error::wrap("failed to fetch update manifest signature", errorf("server returned status {}", sig->status));
    }
    // Over the bytes as received: nothing of the manifest is read before.
    auto key = verifyManifestSignature(resp->body, sig->body, publicKeys);
    if (!key) return key.error();
    // The returned key is an index from 0, logged from 1: index 0 of two keys reads "key 1 of 2".
    log::printf("Update manifest signature verified (key {} of {})", *key + 1, publicKeys.size());
  }

  auto manifest = decodeUpdateManifest(resp->body);
  if (!manifest) return Error::wrap(fetchFailed, Error::wrap("failed to parse manifest", manifest.error()));
  return manifest;
}

// The staging folder must exist already; runUpdate makes it. The hand-over file is complete before
// the process starts, because its path is an argument of the performer. Files written before a
// later step fails stay in the folder.
Result<std::unique_ptr<platform::ProcessHandle>> spawnUpdateSubprocess(const UpdateConfig& config,
                                                                       const std::string& executable) {
  auto text = encodeUpdateConfig(config);
  if (!text) return Error::wrap("failed to marshal config", text.error());
  const std::string handOver = platform::joinPath({config.StagingDir, handOverFileName(config.JobID)});
  if (Error e = platform::writeFileAtomically(handOver, *text)) return Error::wrap("failed to write config file", e);
  // With no executable given, the agent starts its own program file a second time.
  auto exe = executable.empty() ? platform::executablePath() : Result<std::string>(executable);
  if (!exe) return Error::wrap("failed to get executable path", exe.error());
  // Opened before the start, so that it can be handed to the child as its output.
  auto log = platform::ChildOutput::create(platform::joinPath({config.StagingDir, performerLogName(config.JobID)}));
  if (!log) return Error::wrap("failed to create log file", log.error());
  platform::DetachedOptions d;
  d.systemdUnit = performerUnitName(config.JobID);
  auto performer = platform::startDetached(*exe, {kPerformUpdateArg, handOver}, *log, d);
  if (!performer) return Error::wrap("failed to start subprocess", performer.error());
  log::printf("Update subprocess started with PID {}", (*performer)->pid());
  return performer;
}

// Success means that no update was needed or that the performer was started, not that the new
// version is installed. Until the in-progress flag is set, errors simply return; after that they
// must go through giveUp.
Error runUpdate(const Context& ctx, const JobOpts& opts, const UpdateJobOptions& o) {
  const std::string version = o.version.empty() ? build::Version : o.version;
  const auto now = [&o] { return o.now ? o.now() : Instant::now(); };
  log::printf("Processing UPDATE_GATEWAY job {}", opts.Job.ID);

  auto cmd = ParseJobCommand(opts.Job.Command);
  if (!cmd) return Error::wrap("failed to parse job command", cmd.error());
  auto payload = cmd->GetUpdateGatewayPayload();
  if (!payload) return Error::wrap("failed to get update payload", payload.error());

  log::print("Fetching latest version from update server...");
  auto manifest = fetchUpdateManifest(ctx, o.manifestURL.empty() ? build::UpdateURL : o.manifestURL,
                                      o.publicKeys ? *o.publicKeys : buildUpdateKeys(), o.checkTimeout);
  if (!manifest) return manifest.error();
  // Versions are compared as text for equality only, with no notion of newer. An agent at 1.5.0
  // that is offered 1.4.0 goes on to install 1.4.0.
  if (manifest->Version == version) {
    log::printf("Already running latest version {}, skipping update", version);
    return {};
  }
  log::printf("Updating from {} to {}", version, manifest->Version);
  // Keeps a performer from starting another performer, should this code ever run inside one.
  if (o.isUpdateSubprocess ? o.isUpdateSubprocess() : isUpdateSubprocess()) {
    return Error::make("update subprocess called incorrectly");
  }

  const std::string dataDir = o.dataDir.empty() ? platform::dataDirectory() : o.dataDir;
  UpdateConfig config;
  config.JobID = opts.Job.ID;
  config.Manifest = *manifest;
  config.RollbackOnFailure = payload->RollbackOnFailure;
  config.StagingDir = stagingDirIn(dataDir);
  config.BackupDir = backupDirIn(dataDir);
  config.StateFile = updateStatePathIn(dataDir);
  auto exe = o.executablePath ? o.executablePath() : platform::executablePath();
  if (!exe) return Error::wrap("failed to get executable path", exe.error());
  // Both executables are looked for beside the running one, so the update applies to the folder
  // this agent was started from.
  const std::string installDir = platform::dirOf(*exe);
  config.ServiceExePath = platform::joinPath({installDir, kServiceExeName});
  config.ManagerExePath = platform::joinPath({installDir, kManagerExeName});

  // Both folders are made before the flag is set, so a failure here leaves no update marked as in
  // progress.
  if (Error e = platform::makePrivateDirectory(config.StagingDir)) return Error::wrap("failed to create staging directory", e);
  if (Error e = platform::makePrivateDirectory(config.BackupDir)) return Error::wrap("failed to create backup directory", e);

  UpdateState state;
  {
    // The lock covers load, check and save, so two update jobs cannot both find the flag clear. It
    // is released before the drain, which may take long.
    std::lock_guard guard(inProgressGuard());
    if (auto loaded = loadUpdateState(config.StateFile)) {
      state = std::move(loaded).value();
    } else {
      // Reached for a file that cannot be read or decoded; a missing one loads as an empty state
      // without an error. The job goes on with a new state that starts from the running version.
      log::printf("Warning: could not load update state: {}", loaded.error());
      state.CurrentVersion = version;
    }
    if (state.UpdateInProgress) {
      // One clock reading serves all three tests. With a staleAfter of one hour, a start 59
      // minutes ago still refuses this job and one 61 minutes ago does not. A flag without a start
      // time is stale at once.
      const Instant t = now();
      // A start in the future was read from a clock set back since: waiting
      // for it could take as long as the clock was off.
      const bool stale = state.LastUpdateAttempt.isZero() || t.sub(state.LastUpdateAttempt) > o.staleAfter ||
                         state.LastUpdateAttempt.after(t.add(clockSkewTolerance));
      if (!stale) return Error::make("another update is already in progress");
      // Its performer is long gone without a word: recorded as failed, so
      // that updates do not stay refused for ever.
      const std::string limit = gotext::formatDuration(o.staleAfter);
      log::printf("Warning: the update in progress since {} did not finish within {}: recording it as failed",
                  state.LastUpdateAttempt.goString(), limit);
      UpdateRecord abandoned;
      abandoned.Timestamp = t;
      abandoned.FromVersion = state.CurrentVersion;
      // Must run before this job writes its own hand-over file to the same folder, which would
      // otherwise be taken for the abandoned one and deleted. The version stays empty if no file
      // can be read.
      abandoned.ToVersion = takeAbandonedTarget(config.StagingDir);
      abandoned.Error = fmt::format("update abandoned: no result within {}", limit);
      if (!state.UpdateHistory) state.UpdateHistory.emplace();
      state.UpdateHistory->push_back(std::move(abandoned));
    }
    state.UpdateInProgress = true;
    state.LastUpdateAttempt = now();
    // The state is saved before the drain, so another update job that comes in meanwhile finds the
    // flag and is refused. A failed save is logged and does not stop the update.
    if (Error e = saveUpdateState(config.StateFile, state)) log::printf("Warning: could not save update state: {}", e);
  }

  // Gives up the update: the flag is cleared and the failure recorded.
  const auto giveUp = [&](const std::string& reason) {
    // Works on the state loaded above, so an abandoned update recorded there stays in the history.
    // CurrentVersion and LastSuccessfulUpdate are left alone, as nothing was installed, and
    // Success keeps its default of false.
    state.UpdateInProgress = false;
    UpdateRecord r;
    r.Timestamp = now();
    r.FromVersion = state.CurrentVersion;
    r.ToVersion = manifest->Version;
    r.Error = reason;
    if (!state.UpdateHistory) state.UpdateHistory.emplace();
    state.UpdateHistory->push_back(std::move(r));
    (void)saveUpdateState(config.StateFile, state);
  };

  const std::shared_ptr<JobManager>& jobManager = opts.JobManager;
  if (jobManager) {
    log::print("Waiting for other jobs to complete before update...");
    // This job is itself still running, so its id is passed along: a wait that included it could
    // not end before the timeout.
    if (Error e = jobManager->DrainQueue(o.drainTimeout, opts.Job.ID)) {
      Error err = Error::wrap("failed to drain job queue", e);
      giveUp(err.message());
      // Resumed only after giveUp, so that an update job taken next finds the flag cleared.
      jobManager->Resume();
      return err;
    }
  }

  log::print("Spawning update subprocess...");
  auto performer = o.spawn ? o.spawn(config) : spawnUpdateSubprocess(config);
  if (!performer) {
    // The history gets the bare reason, while the returned error adds "failed to spawn update
    // subprocess" in front.
    giveUp(performer.error().message());
    if (jobManager) jobManager->Resume();
    return Error::wrap("failed to spawn update subprocess", performer.error());
  }
  // From here the queue stays drained on purpose. Only the watcher resumes it, if the performer
  // ends while this agent is still running.
  watchPerformer(std::move(performer).value(), jobManager);
  log::print("Update subprocess launched successfully. The service will be updated and restarted.");
  return {};
}

}  // namespace velto
