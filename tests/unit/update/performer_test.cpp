/*
 * Runs the update performer inside a temporary folder, with fakes for the install module, the
 * service and the clock, and compares the calls made, the files left, the log and the saved state.
 * Env builds one such world; a test first changes its config, options or fake and then calls
 * run(), which writes the hand-over file from the config as it stands at that moment. The failure
 * and time-limit tests are tables: a row arranges one fault and lists the calls, files and record
 * expected from it. Expected calls are joined from the path constants below, so those must match
 * the stamps the fixed clock yields. Backup cleanup and the wait for the parent process are called
 * directly, without Env.
 */
#include "update/performer.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/event_log.h"
#include "core/zone_guard.h"
#include "platform/path.h"
#include "platform/env_guard.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "update/fake_install.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::readAll;
using testing::writeAll;

// 2025-01-31T14:05:09.1234567+01:00
const Instant kNow = Instant::atOffset(1738328709, 123456700, 3600);
// The stamp follows the instant's own offset: 1738328709 is 13:05:09 UTC, and 3600 seconds east of
// that is 14:05:09. The fraction of a second is dropped.
const std::string kStamp = "20250131-140509";
// These paths are relative to the temporary folder, which is how the fake's call list shows them.
// Reading or writing the files themselves needs Env::path().
const std::string kSvcBackup = "data/backup/velto-etl-service-" + kStamp + std::string(kExeSuffix);
const std::string kMgrBackup = "data/backup/velto-etl-" + kStamp + std::string(kExeSuffix);
const std::string kSvc = "install/" + std::string(kServiceExeName);
const std::string kMgr = "install/" + std::string(kManagerExeName);
// Downloads land beside what they replace.
const std::string kSvcStaged = kSvc + ".new";
const std::string kMgrStaged = kMgr + ".new";
// A restore copies the backup to this name first and then moves it over the executable, so a copy
// that fails leaves the installed file untouched.
const std::string kSvcRollback = kSvc + ".rollback";

// One performer's world: install folder, data folder, hand-over, fakes.
class Env {
 public:
  // A POSIX zone rule, one hour east of UTC in winter, which agrees with the 3600 seconds in kNow.
  Env() : zone_("CET-1CEST,M3.5.0,M10.5.0/3") {
    log::setSink([this](std::string_view l) {
      // The lock is needed because a run that hits its time limit leaves its sequence behind, and
      // that can still log while the test reads the lines.
      std::lock_guard g(logMu);
      // Drops the first 20 characters and the last one, so tests compare the message alone: a line
      // of 50 characters keeps the 29 from index 20 to 48. A line shorter than 20 characters would
      // make substr throw.
      lines.emplace_back(l.substr(20, l.size() - 21));
    });
    std::filesystem::create_directories(dir.file("install"));
    std::filesystem::create_directories(dir.file("data/staging"));
    std::filesystem::create_directories(dir.file("data/backup"));
    // The contents tell the executables apart: later checks read "old service" or "new service" to
    // learn which one is in place.
    writeAll(path(kSvc), "old service");
    writeAll(path(kMgr), "old manager");

    // The hashes "aa" and "bb" are only markers here; they come back as the last word of the
    // download calls.
    config.JobID = "job-1";
    config.Manifest.Version = "0.2.0";
    // Files is optional and starts out empty, so it must be given a map before the two entries are
    // stored through it.
    config.Manifest.Files.emplace();
    (*config.Manifest.Files)["service"] = {"velto-etl-service.exe", "https://u/s", "aa"};
    (*config.Manifest.Files)["manager"] = {"velto-etl.exe", "https://u/m", "bb"};
    config.RollbackOnFailure = true;
    config.StagingDir = dir.file("data/staging");
    config.BackupDir = dir.file("data/backup");
    config.StateFile = dir.file("data/update-state.json");
    config.ServiceExePath = path(kSvc);
    config.ManagerExePath = path(kMgr);

    // The saved state has an update in progress, as it would when the performer takes over. A
    // finished run has to clear that flag, so starting with false would prove nothing.
    UpdateState state;
    state.CurrentVersion = "0.1.0";
    state.UpdateInProgress = true;
    state.LastUpdateAttempt = kNow;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE stands for success, here
    // and around run().
    EXPECT_FALSE(saveUpdateState(config.StateFile, state));

    opts.ops = fake->ops();
    opts.recordUpdate = fake->recorder();
    // Asking for the name is noted as a call of its own, which lets the tests check that it
    // happens after the downloads. The lambda holds its own share of the fake, so the fake
    // outlives Env if an abandoned sequence still has the options.
    opts.serviceName = [f = fake] {
      f->note("serviceName");
      return std::string("VeltoETL-Test");
    };
    // The wait for the parent fails in each run made with these options, which shows that the
    // update goes on after it with no more than a warning.
    opts.waitForParent = [](Clock::duration) { return Error::make("parent process did not exit within timeout"); };
    // A clock that stands still gives both backups the stamp in kStamp and makes the times in the
    // record predictable.
    opts.now = [] { return kNow; };
    opts.version = "0.1.0";
    opts.replaceManager = true;  // as on Windows
  }
  // The sink holds a pointer to this Env, so it has to be taken away before the lines and the
  // mutex are destroyed.
  ~Env() { log::setSink({}); }
  // A copy would share the one log sink, which points at the first object, and its destructor
  // would switch that sink off.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  std::string path(const std::string& rel) const { return dir.file(rel); }

  // Writes the hand-over file and runs the performer on it.
  Error run() {
    // The path is kept so that a test can check afterwards whether the performer deleted the file.
    handOver = dir.file("data/staging/update-config-job-1.json");
    writeAll(handOver, *encodeUpdateConfig(config));
    return performUpdate(handOver, opts);
  }

  // Returns a copy taken under the lock, so the caller can walk through it while more lines
  // arrive. The method shares its name with the namespace, but a name before :: is looked up only
  // among namespaces and types, so log::setSink still compiles in this class.
  std::vector<std::string> log() {
    std::lock_guard g(logMu);
    return lines;
  }
  // Matches a whole line, not a part of one. It reads through log() and must not take logMu
  // itself, because a std::mutex cannot be locked twice by the same thread.
  bool logged(const std::string& line) {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // If loading fails, the failure is noted and an empty state returned, so the caller's own checks
  // still run.
  UpdateState state() {
    auto s = loadUpdateState(config.StateFile);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : UpdateState{};
  }

  testing::ZoneGuard zone_;
  // Must stay declared before fake, whose initialiser uses dir.path(): members are built in the
  // order of their declaration.
  testing::TempDir dir;
  std::shared_ptr<testing::FakeInstall> fake = std::make_shared<testing::FakeInstall>(dir.path());
  UpdateConfig config;
  PerformerOptions opts;
  std::string handOver;
  std::mutex logMu;
  std::vector<std::string> lines;
};

// The run without faults, checked against complete lists, so that an additional, missing or moved
// call or log line fails the test.
TEST(Performer, AWholeUpdateInItsOrder) {
  Env t;
  auto& fake = t.fake;
  const auto& config = t.config;
  ASSERT_FALSE(t.run());
  // The order carries the guarantees. Downloads come first, while the service still runs, so a
  // failed download costs no downtime. The record for crash detection comes after the backup it
  // names and before the first replacement, so no new executable is put in place without it.
  const std::vector<std::string> calls = {
      "download https://u/s " + kSvcStaged + " aa",
      "download https://u/m " + kMgrStaged + " bb",
      "serviceName",
      "stop VeltoETL-Test",
      "copy " + kSvc + " " + kSvcBackup,
      "copy " + kMgr + " " + kMgrBackup,
      "record " + kSvcBackup,
      "replace " + kSvcStaged + " " + kSvc,
      "replace " + kMgrStaged + " " + kMgr,
      "start VeltoETL-Test",
      "health VeltoETL-Test",
  };
  EXPECT_EQ(fake->calls(), calls);
  const std::vector<std::string> want = {
      "Starting update process for job job-1",
      "Waiting for parent process to exit...",
      "Warning: parent process did not exit within timeout",
      "Downloading updates...",
      "Stopping Windows service VeltoETL-Test...",
      "Creating backups...",
      "Replacing executables...",
      "Starting Windows service VeltoETL-Test...",
      "Verifying service health...",
      "Cleaning up...",
      "Cleaning up old backups in " + config.BackupDir,
      "Update completed successfully",
  };
  EXPECT_EQ(t.log(), want);
  EXPECT_EQ(readAll(t.path(kSvc)), "new service");
  EXPECT_EQ(readAll(t.path(kMgr)), "new manager");
  EXPECT_EQ(readAll(t.path(kSvcBackup)), "old service");
  EXPECT_FALSE(exists(t.handOver));
  EXPECT_FALSE(exists(t.path(kSvcStaged)));
  const UpdateState s = t.state();
  EXPECT_EQ(s.CurrentVersion, "0.2.0");
  EXPECT_FALSE(s.UpdateInProgress);
  EXPECT_TRUE(s.LastSuccessfulUpdate.sameMoment(kNow));
  // ASSERT, not EXPECT, because the lines below read through the optional and take the first
  // element of the vector.
  ASSERT_TRUE(s.UpdateHistory);
  ASSERT_EQ(s.UpdateHistory->size(), 1u);
  const UpdateRecord& r = s.UpdateHistory->front();
  EXPECT_EQ(r.FromVersion, "0.1.0");
  EXPECT_EQ(r.ToVersion, "0.2.0");
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Error, "");
}

// Each case: what goes wrong, the run's error, what was asked of the
// install module and the service, what is installed afterwards and what the
// record says the service was left with.
struct Case {
  const char* name;
  // Called between the building of Env and run(), so it can change the config, the options, the
  // installed files and the fake.
  std::function<void(Env&)> arrange;
  // Empty means that the run succeeds; the expected record, version and event are then those of a
  // success.
  std::string error;
  std::vector<std::string> calls;
  std::string service;
  // Compared only if a manager is installed after the run.
  std::string manager;
  // The word BACKUP in a line stands for the absolute path of the service backup, which is not
  // known until the row has its Env.
  std::vector<std::string> lines;  // among the log
  // Used only by rows that fail. It is found in the saved record and in the event, not in the
  // error that run() returns.
  std::string left = "";           // after the error in the record
};

// Begins with a space because it is joined directly to the error text.
const std::string kRunsOld = " (the service runs the previous executable, version 0.1.0)";

// Each row lists its calls in full and in order. The short names below are single calls as the
// fake writes them, so a row reads as a sequence and shows where the run broke off.
std::vector<Case> failureCases() {
  const std::string stop = "stop VeltoETL-Test", start = "start VeltoETL-Test", health = "health VeltoETL-Test";
  const std::string state = "state VeltoETL-Test";
  const std::string dlS = "download https://u/s " + kSvcStaged + " aa", dlM = "download https://u/m " + kMgrStaged + " bb";
  const std::string bakS = "copy " + kSvc + " " + kSvcBackup, bakM = "copy " + kMgr + " " + kMgrBackup;
  const std::string rec = "record " + kSvcBackup;
  const std::string repS = "replace " + kSvcStaged + " " + kSvc, repM = "replace " + kMgrStaged + " " + kMgr;
  const std::string restoreCopy = "copy " + kSvcBackup + " " + kSvcRollback;
  const std::string restoreMove = "replace " + kSvcRollback + " " + kSvc;
  // The keys that make a call fail differ from the recorded calls: they hold a bare file name, the
  // target's for a copy and the source's for a replacement. This key therefore hits the backup of
  // the service but not restoreCopy, whose target is the .rollback file.
  const std::string bakName = "copy " + std::filesystem::path(kSvcBackup).filename().string();
  const std::string svcMove = "replace " + std::filesystem::path(kSvcStaged).filename().string();
  return {
      {"service download fails: nothing is stopped",
       [](Env& t) { t.fake->fail("download service", "download failed after 3 retries: hash mismatch"); },
       "failed to download service executable: download failed after 3 retries: hash mismatch", {dlS}, "old service",
       "old manager", {}},
      {"nothing to install", [](Env& t) { t.config.Manifest.Files->clear(); }, "no files to update", {},
       "old service", "old manager", {}},
      {"manager download fails: a warning",
       [](Env& t) { t.fake->fail("download manager", "boom"); }, "",
       {dlS, dlM, "serviceName", stop, bakS, rec, repS, start, health}, "new service", "old manager",
       {"Warning: failed to download manager executable: boom"}},
      {"a release with the service only",
       [](Env& t) { t.config.Manifest.Files->erase("manager"); }, "",
       {dlS, "serviceName", stop, bakS, rec, repS, start, health}, "new service", "old manager", {}},
      {"a release with the manager only starts the service again",
       [](Env& t) { t.config.Manifest.Files->erase("service"); }, "",
       {dlM, "serviceName", stop, bakM, repM, start, health}, "old service", "new manager", {}},
      {"where root owns the manager, only the service is updated",
       [](Env& t) { t.opts.replaceManager = false; }, "",
       {dlS, "serviceName", stop, bakS, rec, repS, start, health}, "new service", "old manager",
       {"Skipping manager executable: it belongs to root here, velto-etl install replaces it"}},
      {"a manager not installed yet",
       [](Env& t) { std::filesystem::remove(t.path(kMgr)); }, "",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, repM, start, health}, "new service", "new manager", {}},
      {"stop fails for a service that is not installed: a warning",
       [](Env& t) {
         // When a stop fails, the performer asks for the service's state before it decides.
         // NotFound lets the update go on with a warning, and the start is still asked for at the
         // end.
         t.fake->fail("stop", "could not open service: x");
         t.fake->fail("state", "could not open service: x", ErrorKind::NotFound);
       },
       "", {dlS, dlM, "serviceName", stop, state, bakS, bakM, rec, repS, repM, start, health}, "new service",
       "new manager", {"Warning: failed to stop service (it may not be running): could not open service: x"}},
      {"stop fails but the service is found stopped", [](Env& t) {
         // Here the state settles the matter: 1 is a stopped service in the Windows service API,
         // so the files can be replaced although the stop itself reported an error.
         t.fake->fail("stop", "could not send stop command: x");
         t.fake->setState(1);
       },
       "", {dlS, dlM, "serviceName", stop, state, bakS, bakM, rec, repS, repM, start, health}, "new service",
       "new manager", {}},
      // A stop that never completes: the files stay, the service runs on.
      {"the service does not stop: nothing is replaced",
       [](Env& t) {
         // The state is 3, a service still stopping, so its files may be in use. The run ends
         // before the first backup, but it still asks for a start, so that a stop completing late
         // does not leave the service down.
         t.fake->fail("stop", "service did not reach desired state within timeout");
         t.fake->setState(3);
       },
       "failed to stop service: service did not reach desired state within timeout",
       {dlS, dlM, "serviceName", stop, state, start}, "old service", "old manager", {}, kRunsOld},
      {"the record for crash detection fails: nothing is replaced",
       [](Env& t) { t.fake->fail("record", "failed to write crash history: x"); },
       "failed to record update for crash detection: failed to write crash history: x",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, start}, "old service", "old manager", {}, kRunsOld},
      {"no service backup: nothing is replaced",
       [bakName](Env& t) { t.fake->fail(bakName, "open: no space left on device"); },
       "failed to backup service executable: open: no space left on device",
       {dlS, dlM, "serviceName", stop, bakS, start}, "old service", "old manager", {}, kRunsOld},
      {"replacement fails: the backup goes back beside and the service runs again",
       [svcMove](Env& t) { t.fake->fail(svcMove, "file locked after 5 retries: x"); },
       "failed to replace service executable: file locked after 5 retries: x",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, restoreCopy, restoreMove, start}, "old service",
       "old manager", {"Rolling back service executable...", "Starting Windows service VeltoETL-Test..."}, kRunsOld},
      // The file is checked again just before it is moved.
      {"a download changed after its check is not installed",
       [](Env& t) { t.fake->tamperAt("record", t.path(kSvcStaged), "planted"); },
       "failed to replace service executable: hash mismatch: expected new service, got planted",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, start}, "old service", "old manager", {}, kRunsOld},
      {"the new service does not start: stopped, rolled back and started once more",
       [](Env& t) { t.fake->fail("start", "could not start service: x"); },
       "failed to start service after update: could not start service: x",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, repM, start, stop, restoreCopy, restoreMove, start},
       "old service", "new manager", {"Service failed to start, rolling back..."}, kRunsOld},
      {"the rollback's copy fails: the new executable stays whole",
       [](Env& t) {
         // A failure set for "start" hits the first start only. The second one, after the stop and
         // the attempt to restore, succeeds, which is why the record can say that the service
         // runs.
         t.fake->fail("start", "could not start service: x");
         // Since the copy to the .rollback name fails, no move follows and the installed file
         // stays the new one. The run counts as failed, yet the version recorded is 0.2.0.
         t.fake->fail("copy " + std::filesystem::path(kSvcRollback).filename().string(), "open: text file busy");
       },
       "failed to start service after update: could not start service: x",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, repM, start, stop, restoreCopy, start}, "new service",
       "new manager",
       {"Warning: failed to restore the service executable from " + std::string("BACKUP") + ": open: text file busy"},
       " (the service runs the new executable, version 0.2.0)"},
      // Seen under Wine: a program that failed to start stays locked against renaming.
      {"the restored file cannot be moved in: the backup is written over the executable",
       [](Env& t) {
         // The copy to .rollback works this time and only the move fails. The performer then
         // copies the backup straight onto the executable, and the .rollback file must still be
         // gone at the end.
         t.fake->fail("start", "could not start service: x");
         t.fake->fail("replace " + std::filesystem::path(kSvcRollback).filename().string(), "file locked after 5 retries");
       },
       "failed to start service after update: could not start service: x",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, repM, start, stop, restoreCopy, restoreMove,
        "copy " + kSvcBackup + " " + kSvc, start},
       "old service", "new manager", {}, kRunsOld},
      {"the new service does not start, no rollback asked for",
       [](Env& t) {
         // Without rollback the sequence ends at the failed start: no stop, no restore and no
         // second start. Both new executables stay, so 0.2.0 is recorded although the run failed
         // and the service is down.
         t.config.RollbackOnFailure = false;
         t.fake->fail("start", "could not start service: x");
       },
       "failed to start service after update: could not start service: x",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, repM, start}, "new service", "new manager", {},
       " (the service is not running)"},
      {"a failed health check is a warning",
       [](Env& t) { t.fake->fail("health", "service is not running (state: 1)"); }, "",
       {dlS, dlM, "serviceName", stop, bakS, bakM, rec, repS, repM, start, health}, "new service", "new manager",
       {"Warning: service health check failed: service is not running (state: 1)"}},
  };
}

// A fresh Env for each row keeps calls, log and history from mixing, so the history must hold
// exactly one record whatever went wrong.
TEST(Performer, FailuresEndWithTheServiceRunningOrAClearRecord) {
  for (const Case& c : failureCases()) {
    SCOPED_TRACE(c.name);
    Env t;
    c.arrange(t);
    using platform::eventlog::Event;
    std::vector<std::pair<Event, std::vector<std::string>>> events;
    // The sink writes to a local vector by reference, so it is removed right after the run, before
    // that vector goes out of scope.
    platform::eventlog::setSink([&](Event e, const std::vector<std::string>& texts) { events.emplace_back(e, texts); });
    Error err = t.run();
    platform::eventlog::setSink({});
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(t.fake->calls(), c.calls);
    EXPECT_EQ(readAll(t.path(kSvc)), c.service);
    if (exists(t.path(kMgr))) {
      EXPECT_EQ(readAll(t.path(kMgr)), c.manager);
    }
    // Taken by value because the placeholder, 6 characters long, is replaced in place.
    for (std::string line : c.lines) {
      if (auto at = line.find("BACKUP"); at != std::string::npos) line.replace(at, 6, t.path(kSvcBackup));
      EXPECT_TRUE(t.logged(line)) << line;
    }
    // Nothing downloaded or set aside is left beside the installed files.
    for (const char* left : {".new", ".new.tmp", ".rollback"}) {
      EXPECT_FALSE(exists(t.path(kSvc) + left)) << left;
      EXPECT_FALSE(exists(t.path(kMgr) + left)) << left;
    }
    // Every run that read its hand-over file records itself and deletes it.
    EXPECT_FALSE(exists(t.handOver));
    const UpdateState s = t.state();
    EXPECT_FALSE(s.UpdateInProgress);
    ASSERT_TRUE(s.UpdateHistory);
    ASSERT_EQ(s.UpdateHistory->size(), 1u);
    EXPECT_EQ(s.UpdateHistory->back().Success, c.error.empty());
    // The record says more than the returned error. For a start that fails and is rolled back, err
    // ends at "could not start service: x", while the record goes on with " (the service runs the
    // previous executable, version 0.1.0)".
    EXPECT_EQ(s.UpdateHistory->back().Error, c.error.empty() ? "" : c.error + c.left);
    // After a failure the version recorded as installed is the one whose
    // executable is in place.
    EXPECT_EQ(s.CurrentVersion, c.error.empty() || c.service == "new service" ? "0.2.0" : "0.1.0");
    if (!c.error.empty()) {
      EXPECT_TRUE(t.logged("Update failed: " + c.error));
    }
    // The outcome as an event too, with the record's reason.
    const UpdateRecord& r = s.UpdateHistory->back();
    using Events = std::vector<std::pair<Event, std::vector<std::string>>>;
    // Exactly one event is expected per run. A success carries the two versions; a failure adds
    // the record's text, including what the service was left with.
    const Events expected = c.error.empty() ? Events{{Event::UpdateSucceeded, {r.FromVersion, "0.2.0"}}}
                                            : Events{{Event::UpdateFailed, {r.FromVersion, "0.2.0", r.Error}}};
    EXPECT_EQ(events, expected);
  }
}

// The limit runs out while a call is held up. If the service has not been touched by then, nothing
// more is done; if it has been stopped, the limit's side has to bring it up again, with the old
// executable or the new one.
TEST(Performer, TheTimeLimitNeverLeavesTheServiceStopped) {
  const std::string stop = "stop VeltoETL-Test", start = "start VeltoETL-Test";
  const std::string repS = "replace " + kSvcStaged + " " + kSvc, repM = "replace " + kMgrStaged + " " + kMgr;
  const std::string limitLine = "Update time limit reached with service VeltoETL-Test stopped: starting it again";
  struct LimitCase {
    const char* name;
    std::function<void(Env&)> arrange;
    std::string lastCall;  // the sequence's last call before the limit's own
    // Empty if the service was not touched, in which case the line about starting it again must
    // not be logged either.
    std::vector<std::string> settle;  // what the limit's side asks for afterwards
    std::string service;
    std::string left;  // after the error in the record
  };
  // The stalls of 400ms outlast the limit of 150ms, so it expires inside the stalled call. Once
  // replacing has begun it is allowed to finish: the service's move is the one held up, yet the
  // manager's move still follows, and only then does the limit's side ask for a start.
  const LimitCase cases[] = {
      {"a stalled download: the service is not touched",
       [](Env& t) { t.fake->stall("download service"); }, "download https://u/s " + kSvcStaged + " aa", {},
       "old service", ""},
      {"stalled while stopping: started again with the old executable",
       [](Env& t) { t.fake->stall("stop", 400ms); }, stop, {start}, "old service", kRunsOld},
      {"a move under way completes, then the new executable is started",
       [](Env& t) { t.fake->stall("replace " + std::string(kServiceExeName) + ".new", 400ms); }, repM, {start},
       "new service", " (the service runs the new executable, version 0.2.0)"},
      {"the new executable will not start: the backup goes back",
       [](Env& t) {
         // Both faults are needed: the stall brings the limit down in the middle of the
         // replacement, and the failed start then falls to the limit's side, which has to stop,
         // restore and start again by itself.
         t.fake->stall("replace " + std::string(kServiceExeName) + ".new", 400ms);
         t.fake->fail("start", "could not start service: x");
       },
       repM,
       {start, "stop VeltoETL-Test", "copy " + kSvcBackup + " " + kSvcRollback, "replace " + kSvcRollback + " " + kSvc,
        start},
       "old service", kRunsOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env t;
    // Must be shorter than the stalls and long enough for the steps before them, or the limit
    // would strike at another call than the one in lastCall.
    t.opts.timeout = 150ms;
    c.arrange(t);
    Error err = t.run();
    EXPECT_EQ(err.message(), "update timed out after 150ms");
    // A snapshot taken before the stalled call is released; its size marks where later calls
    // begin.
    auto calls = t.fake->calls();
    // Splits the list after the sequence's own last call, so what remains was asked for by the
    // limit's side. For the stalled download nothing remains.
    const auto last = std::find(calls.begin(), calls.end(), c.lastCall);
    ASSERT_NE(last, calls.end());
    EXPECT_EQ(std::vector<std::string>(last + 1, calls.end()), c.settle);
    EXPECT_EQ(t.logged(limitLine), !c.settle.empty());
    EXPECT_EQ(readAll(t.path(kSvc)), c.service);
    // Recorded and cleaned up like any failed run.
    EXPECT_FALSE(exists(t.handOver));
    const UpdateState s = t.state();
    EXPECT_FALSE(s.UpdateInProgress);
    EXPECT_EQ(s.UpdateHistory->back().Error, "update timed out after 150ms" + c.left);
    // Let go, the abandoned sequence changes nothing more.
    t.fake->release();
    // Gives the released sequence time to make the calls it should not make; without the pause the
    // check below could pass too early.
    std::this_thread::sleep_for(100ms);
    const auto after = t.fake->calls();
    // Looks only at calls added since the snapshot. A released download may still lead to the next
    // download and to the question for the service name, since neither touches the installation; a
    // stop, copy, record, replacement or start would fail the test.
    for (auto it = after.begin() + static_cast<std::ptrdiff_t>(calls.size()); it != after.end(); ++it) {
      EXPECT_TRUE(it->starts_with("download") || *it == "serviceName") << *it;
    }
  }
}

TEST(Performer, AnUnreadableHandOverChangesNothing) {
  Env t;
  // This state has UpdateInProgress set, so finding the same bytes later also shows that the flag
  // was not cleared. The path of the state file is itself part of the hand-over, so without a
  // readable one there is nowhere to record the failure.
  const std::string before = readAll(t.config.StateFile);
  Error missing = performUpdate(t.dir.file("data/staging/update-config-none.json"), t.opts);
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it is
  // the system's wording and differs between platforms.
  EXPECT_EQ(missing.message().rfind("failed to read config file: open " + t.dir.file("data/staging/update-config-none.json"), 0), 0u)
      << missing.message();
  const std::string bad = t.dir.file("data/staging/update-config-bad.json");
  writeAll(bad, R"({"JobID": 5})");
  Error undecodable = performUpdate(bad, t.opts);
  EXPECT_EQ(undecodable.message(),
            "failed to unmarshal config: json: cannot unmarshal number into Go struct field UpdateConfig.JobID of type string");
  // The file stays, unlike after a run that could decode it.
  EXPECT_TRUE(exists(bad));
  EXPECT_EQ(readAll(t.config.StateFile), before);
  EXPECT_TRUE(t.fake->calls().empty());
}

TEST(Performer, TheRecordStartsFromWhateverStateThereIs) {
  {
    SCOPED_TRACE("no state file: an empty version");
    Env t;
    std::filesystem::remove(t.config.StateFile);
    // An empty file list makes the run fail early. A successful run would set the version to 0.2.0
    // and hide what it started from.
    t.config.Manifest.Files->clear();
    EXPECT_TRUE(t.run());
    const UpdateState s = t.state();
    EXPECT_EQ(s.UpdateHistory->back().FromVersion, "");
    EXPECT_EQ(s.CurrentVersion, "");
  }
  {
    SCOPED_TRACE("an undecodable state: replaced by one holding only this run");
    Env t;
    // Damaged state does not stop the update. The old version is then taken from opts.version,
    // unlike with a missing file, where it stays empty.
    writeAll(t.config.StateFile, "{broken");
    ASSERT_FALSE(t.run());
    const UpdateState s = t.state();
    ASSERT_EQ(s.UpdateHistory->size(), 1u);
    EXPECT_EQ(s.UpdateHistory->back().FromVersion, "0.1.0");  // the running version
    EXPECT_EQ(s.CurrentVersion, "0.2.0");
  }
  {
    SCOPED_TRACE("earlier records are kept, the new one last");
    Env t;
    // Replaces the state saved by Env, which has no history, with one that holds an earlier
    // update.
    UpdateState s;
    s.UpdateInProgress = true;
    s.CurrentVersion = "0.1.0";
    s.UpdateHistory.emplace();
    s.UpdateHistory->push_back({kNow, "0.0.9", "0.1.0", true, ""});
    ASSERT_FALSE(saveUpdateState(t.config.StateFile, s));
    ASSERT_FALSE(t.run());
    const UpdateState after = t.state();
    ASSERT_EQ(after.UpdateHistory->size(), 2u);
    EXPECT_EQ(after.UpdateHistory->front().ToVersion, "0.1.0");
    EXPECT_EQ(after.UpdateHistory->back().ToVersion, "0.2.0");
  }
}

TEST(Performer, BackupsOfOneRunMayStraddleASecond) {
  Env t;
  // Shared, because the function is copied along with the options and its copies must go on from
  // one count.
  auto tick = std::make_shared<int>(0);
  // Each reading of the clock is half a second later.
  t.opts.now = [tick] { return kNow.add(std::chrono::milliseconds(500) * (*tick)++); };
  ASSERT_FALSE(t.run());
  // Readings: the record's stamp (0), the service backup (0.5 s: 14:05:09.62),
  // the manager backup (1.0 s: 14:05:10.12).
  EXPECT_TRUE(exists(t.dir.file("data/backup/velto-etl-service-20250131-140509" + std::string(kExeSuffix))));
  // Starting from 09.12 seconds, one more second gives 10.12, and the fraction is cut off. The two
  // backups of a run can thus have different stamps, so neither name may be derived from the
  // other.
  EXPECT_TRUE(exists(t.dir.file("data/backup/velto-etl-20250131-140510" + std::string(kExeSuffix))));
  // The offset decides the hour: 13:05:09 UTC at five hours west is 08:05:09.
  EXPECT_EQ(backupStamp(Instant::atOffset(1738328709, 0, -18000)), "20250131-080509");
}

// The limit of five applies to service and manager backups separately, and the recorded backup is
// kept on top of it.
TEST(Performer, OldBackupsGoButTheNewestFiveAndTheRecordedOneStay) {
  testing::TempDir dir;
  const std::string sfx(kExeSuffix);
  std::vector<std::string> names;
  // Numbers stay below ten so that the time part keeps its six digits, and the order of the names
  // is the order of age.
  for (int i = 1; i <= 8; ++i) names.push_back(fmt::format("velto-etl-service-20250101-00000{}{}", i, sfx));
  for (int i = 1; i <= 6; ++i) names.push_back(fmt::format("velto-etl-20250101-00000{}{}", i, sfx));
  // Not backups: kept whatever their number.
  names.push_back("velto-etl-service-latest" + sfx);
  names.push_back("notes.txt");
  names.push_back("velto-etl-service-20250101-00000x" + sfx);
  for (const auto& n : names) writeAll(dir.file(n), n);
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) { lines.emplace_back(l.substr(20, l.size() - 21)); });
  // Of eight service backups the newest five are 4 to 8. Number 1 is outside them but is passed as
  // the recorded one, so only 2 and 3 go; of the six manager backups only 1 goes.
  cleanupOldBackups(dir.path(), 5, dir.file("velto-etl-service-20250101-000001" + sfx));
  log::setSink({});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  // A directory iterator gives no particular order, so both lists are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {
      "notes.txt",
      "velto-etl-20250101-000002" + sfx, "velto-etl-20250101-000003" + sfx, "velto-etl-20250101-000004" + sfx,
      "velto-etl-20250101-000005" + sfx, "velto-etl-20250101-000006" + sfx,
      "velto-etl-service-20250101-000001" + sfx,  // recorded in the crash history
      "velto-etl-service-20250101-000004" + sfx, "velto-etl-service-20250101-000005" + sfx,
      "velto-etl-service-20250101-000006" + sfx, "velto-etl-service-20250101-000007" + sfx,
      "velto-etl-service-20250101-000008" + sfx,
      "velto-etl-service-20250101-00000x" + sfx, "velto-etl-service-latest" + sfx,
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Cleaning up old backups in " + dir.path());
  // One heading and three removals: service 2 and 3, manager 1.
  EXPECT_EQ(lines.size(), 4u);  // and one line per removed backup
}

#ifndef _WIN32
// Covers both outcomes: a parent that is already gone ends the wait early, and one that stays
// alive uses up the timeout and gives an error.
TEST(Performer, WaitsForTheParentItIsTold) {
  testing::EnvGuard env;
  // A process that has ended.
  const pid_t child = ::fork();
  // _exit leaves the child at once, without running exit handlers or flushing output buffers
  // copied from the test process.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child has to be reaped before the wait is tested: until then it remains a zombie that
  // keeps its process id and may look alive.
  int status = 0;
  ::waitpid(child, &status, 0);
  env.set(platform::kParentPidVariable, std::to_string(child));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForParentExit(10s, 10ms));
  // The bound is half the timeout of 10s, so passing it means that the end of the process was
  // noticed and the time not simply used up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // This process is alive: the wait runs out.
  env.set(platform::kParentPidVariable, std::to_string(::getpid()));
  EXPECT_EQ(waitForParentExit(50ms, 10ms).message(), "parent process did not exit within timeout");
  // A timeout of zero is a wait that has already run out, not one without a limit.
  EXPECT_EQ(waitForParentExit(0ms, 10ms).message(), "parent process did not exit within timeout");
}
#endif

}  // namespace
}  // namespace velto
