// The update job: reads the release manifest, compares versions, guards
// against a second update, drains the job manager and hands the work to the
// update performer, a detached process started from the agent's own
// executable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"
#include "core/instant.h"
#include "jobs/command.h"
#include "platform/process.h"
#include "update/update_files.h"

namespace velto {

// An update marked in progress longer than this has been abandoned by a
// performer that is long gone.
inline constexpr std::chrono::minutes UpdateStaleAfter{30};

struct UpdateJobOptions {
  std::string manifestURL;  // the build's update URL when empty
  std::string version;      // the build's Version when empty
  // Base64 Ed25519 keys of which one must have signed the manifest; the
  // build's (buildUpdateKeys) when unset. None: the manifest is not checked.
  std::optional<std::vector<std::string>> publicKeys;
  Clock::duration checkTimeout = UpdateCheckTimeout;
  Clock::duration drainTimeout = UpdateDrainTimeout;
  std::chrono::nanoseconds staleAfter = UpdateStaleAfter;
  std::string dataDir;                                   // platform::dataDirectory()
  std::function<Instant()> now;                          // Instant::now
  std::function<Result<std::string>()> executablePath;   // platform::executablePath
  std::function<bool()> isUpdateSubprocess;              // isUpdateSubprocess
  // Writes the hand-over file and starts the performer (spawnUpdateSubprocess).
  std::function<Result<std::unique_ptr<platform::ProcessHandle>>(const UpdateConfig&)> spawn;
};

// Runs one UPDATE_GATEWAY job; ctx is the job's context. Success: already up
// to date, or the performer has been started (the job manager then stays
// paused until the performer ends while this agent still runs).
Error runUpdate(const Context& ctx, const JobOpts& opts, const UpdateJobOptions& o = {});

// GET of the manifest and, when there are keys, of its signature, each with
// an overall limit; ctx ends them earlier. A manifest none of the keys
// signed is refused before it is read. The errors are the job's failure
// reasons as they are.
Result<UpdateManifest> fetchUpdateManifest(const Context& ctx, const std::string& url,
                                           const std::vector<std::string>& publicKeys,
                                           Clock::duration timeout = UpdateCheckTimeout);

// Writes the hand-over file and starts the performer, whose output goes to
// the performer log; both files directly in the staging folder.
// `executable` replaces the running one (tests start another program).
Result<std::unique_ptr<platform::ProcessHandle>> spawnUpdateSubprocess(const UpdateConfig& config,
                                                                       const std::string& executable = {});

// True when "--perform-update" is any argument of this process.
bool isUpdateSubprocess();

// The job id as one file-name component: every byte but letters, digits,
// '-' and '.' becomes '_' and two hexadecimal digits ('_' too), so that no
// id names another folder and distinct ids keep distinct names.
std::string jobFileComponent(std::string_view jobId);

// The names of the hand-over file, the performer log and the systemd unit
// of one job.
std::string handOverFileName(std::string_view jobId);
std::string performerLogName(std::string_view jobId);
std::string performerUnitName(std::string_view jobId);
// The performer log beside a hand-over file ("update-config-X.json" gives
// "update-X.log"); empty when the name is not a hand-over file's.
std::string performerLogPathFor(const std::string& handOverPath);

#ifndef _WIN32
// The performer started as a unit of systemd's (platform::underSystemd()).
// That unit names no file of the account's staging folder, which systemd
// would open as root: the performer opens its log there itself, as the
// account, and takes the agent's process id (platform::kParentPidVariable)
// from the service `serviceUnit`, whose main process the agent is. A
// failure is logged (to the journal) and the run goes on.
void adoptPerformerUnit(const std::string& handOverPath, const std::string& serviceUnit);
#endif

}  // namespace velto
