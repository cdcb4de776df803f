/*
 * Runs the update job against a local HTTP server with a fake performer in place of the real child
 * process, then checks the file names derived from job ids and one real spawn. The fixture feeds
 * runUpdate through its options: a signed manifest served from disk, a settable clock, and a spawn
 * hook that records what it was handed. Tests arrange these, call run(), and read the outcome from
 * the returned Error, the captured log, the recorded spawns and the state file. A successful
 * hand-over leaves the state marked as in progress, so a later run in the same test is refused
 * until the file is removed or the clock moved on.
 */
#include "update/update_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/devcloud_fixture.h"
#include "jobs/job_manager.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "update/test_signing.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::DevCloud;
using testing::exists;
using testing::readAll;
using testing::writeAll;

// This is 2025-01-31 13:05:09.1234567 UTC, and the stale-update warning is expected to print the
// fraction in full.
const Instant kNow = Instant::atOffset(1738328709, 123456700, 0);
// Asks for no rollback on purpose: the hand-over test expects the flag to come out true anyway.
const std::string kUpdate = R"({"type":"UPDATE_GATEWAY","payload":{"rollbackOnFailure":false}})";

// A performer that runs until the test ends it.
class FakePerformer final : public platform::ProcessHandle {
 public:
  // Takes a shared future because one test can spawn several performers, and all of them end on
  // the same promise.
  explicit FakePerformer(std::shared_future<int> end) : end_(std::move(end)) {}
  std::uint32_t pid() const override { return 4242; }
  // Blocks until the test sets performerEnd; the value set there becomes the exit status. Reading
  // a shared future again gives the same value.
  int wait() override { return end_.get(); }

 private:
  std::shared_future<int> end_;
};

// Accepts each report without effect, so the job managers built here need no cloud side for their
// job statuses.
class NoReports : public cloud::StatusReporter {
 public:
  Error started(const Context&, std::string_view) override { return {}; }
  Error heartbeat(const Context&, std::string_view) override { return {}; }
  Error completed(const Context&, std::string_view) override { return {}; }
  Error failed(const Context&, std::string_view, std::string_view) override { return {}; }
};

class UpdateJobTest : public ::testing::Test {
 public:
  UpdateJobTest() {
    // The server is one instance shared by the tests of this process, so faults and settings left
    // by an earlier test must go first.
    cloud.reset();
    std::filesystem::create_directories(dir.file("updates"));
    std::filesystem::create_directories(dir.file("install"));
    cloud.setConfig({{"updates_dir", dir.file("updates")}});
    // Needs the updates folder made above, and must follow it. A default run is thus 0.1.0 being
    // offered 0.2.0.
    offer("0.2.0");
    o.manifestURL = cloud.httpOrigin() + "/version.json";
    o.version = "0.1.0";
    o.publicKeys = std::vector<std::string>{key.publicBase64()};
    o.dataDir = dir.file("data");
    // Reads the member at each call, so a test that assigns `now` moves the clock for its next
    // run.
    o.now = [this] { return now; };
    // Just a path: no program is put there, since the fake spawn starts nothing.
    o.executablePath = [this]() -> Result<std::string> { return dir.file("install/velto-etl-service"); };
    o.isUpdateSubprocess = [] { return false; };
    // The lock is needed because two update jobs may get here from different threads. The config
    // is recorded before spawnError is looked at, so a spawn that fails is recorded too.
    o.spawn = [this](const UpdateConfig& c) -> Result<std::unique_ptr<platform::ProcessHandle>> {
      std::lock_guard l(mu);
      spawned.push_back(c);
      if (spawnError) return spawnError;
      return std::unique_ptr<platform::ProcessHandle>(std::make_unique<FakePerformer>(performerDone));
    };
  }
  // Setting a promise twice throws future_error, which is what happens when the test has already
  // ended its performer; that case is ignored.
  ~UpdateJobTest() override {
    // A watcher still waiting on a performer of this test ends with it.
    try {
      performerEnd->set_value(0);
    } catch (const std::future_error&) {
    }
    // The members are destroyed once this body returns, so a watcher thread just woken is given a
    // moment to run first.
    std::this_thread::sleep_for(20ms);
  }

  // A release manifest and its signature by `by`.
  void offer(const std::string& version, const testing::SigningKey* by = nullptr) {
    publish(R"({"version":")" + version +
                R"(","releaseDate":"2025-01-31","files":{"service":{"name":"velto-etl-service.exe","url":"https://u/s","hash":"AA"}}})",
            by);
  }
  // Signs exactly the text it is given, valid JSON or not. That lets a test publish "<html>" with
  // a matching signature and see the parse error rather than a signature error. A null `by` means
  // the fixture's own key.
  void publish(const std::string& manifest, const testing::SigningKey* by = nullptr) {
    writeAll(dir.file("updates/version.json"), manifest);
    writeAll(dir.file("updates/version.json.sig"), (by ? by : &key)->sign(manifest));
  }
  // Runs the job on the calling thread and returns once the performer is launched, not when it
  // ends. With no manager given, there is no queue to drain or to pause.
  Error run(const std::string& id = "job-1", std::shared_ptr<JobManager> jm = nullptr,
            const std::string& command = kUpdate) {
    return runUpdate(ctx, JobOpts{cfg, Job{id, command, "PENDING", "", ""}, std::move(jm)}, o);
  }
  // Checks the queue every 10ms while draining, so the drain tests finish quickly.
  std::shared_ptr<JobManager> manager(JobRunner runner) {
    JobManagerOptions jmo;
    jmo.drainCheckInterval = 10ms;
    return std::make_shared<JobManager>(ctx, reporter, std::move(runner), jmo);
  }
  std::shared_ptr<JobOpts> job(const std::string& id, const std::shared_ptr<JobManager>& jm) {
    return std::make_shared<JobOpts>(JobOpts{cfg, Job{id, "{}", "", "", ""}, jm});
  }
  std::string stateFile() const { return dir.file("data/update-state.json"); }
  // Returns a value, so it can't use ASSERT; an unreadable file is reported as a failure and an
  // empty state lets the test go on.
  UpdateState state() const {
    auto s = loadUpdateState(stateFile());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : UpdateState{};
  }
  // Matches a whole line, not a part of one.
  bool logged(const std::string& line) const {
    auto l = log.lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  DevCloud& cloud = DevCloud::instance();
  const testing::SigningKey key;
  testing::TempDir dir;
  testing::LogCapture log;
  std::shared_ptr<const Config> cfg = std::make_shared<const Config>();
  UpdateJobOptions o;
  Instant now = kNow;
  // Guards `spawned` while jobs run; tests read the vector after run() has returned or the threads
  // are joined.
  std::mutex mu;
  std::vector<UpdateConfig> spawned;
  // Empty means the fake spawn succeeds.
  Error spawnError;
  // Must stay declared before performerDone, whose initializer uses it. get_future() may be called
  // once per promise, so the shared future is made here and copied into each performer.
  std::shared_ptr<std::promise<int>> performerEnd = std::make_shared<std::promise<int>>();
  std::shared_future<int> performerDone = performerEnd->get_future().share();
  Context ctx;
  NoReports reporter;
};

TEST_F(UpdateJobTest, TheOfferedVersionAlreadyRunning) {
  // Equal to o.version, so the job succeeds early, before it creates the data folder or a state
  // file.
  offer("0.1.0");
  ASSERT_FALSE(run());
  EXPECT_TRUE(logged("Already running latest version 0.1.0, skipping update"));
  EXPECT_FALSE(exists(dir.file("data")));
  EXPECT_TRUE(spawned.empty());
}

TEST_F(UpdateJobTest, FailuresBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(UpdateJobTest&)> arrange;
    std::string command;
    std::string error;  // its beginning
  };
  // Each case changes one thing in a setup that would otherwise succeed, and names the start of
  // the error it must cause.
  const Case cases[] = {
      {"manifest missing", [](UpdateJobTest& t) { std::filesystem::remove(t.dir.file("updates/version.json")); }, kUpdate,
       "failed to fetch update manifest: server returned status 404"},
      {"manifest not JSON", [](UpdateJobTest& t) { t.publish("<html>"); }, kUpdate,
       "failed to fetch update manifest: failed to parse manifest: invalid character '<' looking for beginning of value"},
      {"server not answering in time",
       [](UpdateJobTest& t) {
         t.cloud.addFault({{"path", "/version.json"}, {"delay", 3}});
         // The delayed answer has to outlast this limit, so the check gives up first.
         t.o.checkTimeout = 300ms;
       },
       kUpdate, "failed to fetch update manifest: failed to fetch manifest: Get \""},
      {"no server", [](UpdateJobTest& t) { t.o.manifestURL = "http://127.0.0.1:9/version.json"; }, kUpdate,
       "failed to fetch update manifest: failed to fetch manifest: Get \"http://127.0.0.1:9/version.json\": "},
      {"command not JSON", [](UpdateJobTest&) {}, "update please",
       "failed to parse job command: invalid JSON command format: invalid character 'u' looking for beginning of value"},
      {"not an update command", [](UpdateJobTest&) {}, R"({"type":"EXTRACT","payload":{}})",
       "failed to get update payload: command type is not UPDATE_GATEWAY: EXTRACT"},
      {"started inside the performer", [](UpdateJobTest& t) { t.o.isUpdateSubprocess = [] { return true; }; }, kUpdate,
       "update subprocess called incorrectly"},
      {"executable path unknown",
       [](UpdateJobTest& t) { t.o.executablePath = []() -> Result<std::string> { return Error::make("no /proc"); }; },
       kUpdate, "failed to get executable path: no /proc"},
      {"signature missing", [](UpdateJobTest& t) { std::filesystem::remove(t.dir.file("updates/version.json.sig")); },
       kUpdate, "update manifest signature is missing"},
      {"manifest changed after signing",
       [](UpdateJobTest& t) {
         // Swaps the opening brace for {"files":{}, and so gives {"files":{},"version":"0.2.0",...
         // which is still valid JSON. The refusal therefore comes from the signature and not from
         // the parser.
         writeAll(t.dir.file("updates/version.json"),
                  readAll(t.dir.file("updates/version.json")).replace(0, 1, "{\"files\":{},"));
       },
       kUpdate, "update manifest signature does not verify"},
      {"signed by an unknown key",
       [](UpdateJobTest& t) {
         // The signature itself is sound, but its key is not among o.publicKeys.
         const testing::SigningKey stranger;
         t.offer("0.2.0", &stranger);
       },
       kUpdate, "update manifest signature does not verify"},
      {"an unsigned manifest naming the running version is refused all the same",
       [](UpdateJobTest& t) {
         // With its signature this manifest would end in "Already running latest version". Its
         // refusal shows that the signature is checked before the versions are compared.
         t.offer("0.1.0");
         std::filesystem::remove(t.dir.file("updates/version.json.sig"));
       },
       kUpdate, "update manifest signature is missing"},
      {"signature server failing", [](UpdateJobTest& t) { t.cloud.addFault({{"path", "/version.json.sig"}, {"status", 503}}); },
       kUpdate, "failed to fetch update manifest signature: server returned status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateJobTest& t = *this;
    // The cases share one fixture, so whatever an earlier one may have replaced, deleted or made
    // faulty is put back before arrange() runs.
    cloud.reset();
    cloud.setConfig({{"updates_dir", dir.file("updates")}});
    offer("0.2.0");
    o.manifestURL = cloud.httpOrigin() + "/version.json";
    o.publicKeys = std::vector<std::string>{key.publicBase64()};
    o.checkTimeout = UpdateCheckTimeout;
    o.isUpdateSubprocess = [] { return false; };
    o.executablePath = [this]() -> Result<std::string> { return dir.file("install/velto-etl-service"); };
    c.arrange(t);
    Error e = run("job-1", nullptr, c.command);
    // Compares the beginning only, as the rest can hold a port or a system's own error text. A
    // message shorter than expected, even an empty one, fails the comparison without throwing.
    EXPECT_EQ(e.message().substr(0, c.error.size()), c.error) << e.message();
    // Also keeps the cases independent: no state file is left that could refuse the next run.
    EXPECT_FALSE(exists(dir.file("data")));
    EXPECT_TRUE(spawned.empty());
  }
}

TEST_F(UpdateJobTest, HandsOverAndKeepsTheManagerPausedUntilThePerformerEnds) {
  offer("0.0.9");  // an older release is installed too
  auto jm = manager([](const Context&, const JobOpts&) { return Error(); });
  ASSERT_FALSE(run("job-1", jm));

  ASSERT_EQ(spawned.size(), 1u);
  const UpdateConfig& c = spawned[0];
  EXPECT_EQ(c.JobID, "job-1");
  EXPECT_EQ(c.Manifest.Version, "0.0.9");
  EXPECT_EQ(c.Manifest.file("service")->Hash, "AA");
  EXPECT_TRUE(c.RollbackOnFailure);  // always true once read
  EXPECT_EQ(c.StagingDir, dir.file("data/staging"));
  EXPECT_EQ(c.BackupDir, dir.file("data/backup"));
  EXPECT_EQ(c.StateFile, stateFile());
  EXPECT_EQ(c.ServiceExePath, dir.file("install/velto-etl-service"));
  // The option supplies the service's path alone; the manager's is expected beside it in the same
  // folder.
  EXPECT_EQ(c.ManagerExePath, dir.file("install/velto-etl"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/staging")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data/backup")));

  // No state file before: the version is empty, the flag set.
  const UpdateState s = state();
  EXPECT_EQ(s.CurrentVersion, "");
  EXPECT_TRUE(s.UpdateInProgress);
  EXPECT_TRUE(s.LastUpdateAttempt.sameMoment(kNow));
  // The history is optional and stays absent until an attempt is recorded as finished or failed.
  EXPECT_FALSE(s.UpdateHistory);

  // The order matters: the signature is verified before the versions are compared, and the queue
  // is drained before the performer starts. The 5m0s is the default, since this test leaves
  // o.drainTimeout alone.
  const std::vector<std::string> want = {
      "Processing UPDATE_GATEWAY job job-1",
      "Fetching latest version from update server...",
      "Update manifest signature verified (key 1 of 1)",
      "Updating from 0.1.0 to 0.0.9",
      "Waiting for other jobs to complete before update...",
      "Draining job queue (timeout: 5m0s, excluding job: job-1)...",
      "Job queue drained successfully",
      "Spawning update subprocess...",
      "Update subprocess launched successfully. The service will be updated and restarted.",
  };
  auto lines = log.lines();
  // Drops the "Worker " lines so that the rest can be compared whole and in order.
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Worker "); }),
              lines.end());
  EXPECT_EQ(lines, want);

  // Paused: every job is refused while the performer runs.
  EXPECT_FALSE(jm->SubmitJob(job("x", jm)));
  // The performer ends while this agent still runs: jobs are taken again.
  performerEnd->set_value(1);
  // The resume happens on another thread, so the log is polled for up to 200 × 10ms, about two
  // seconds.
  for (int i = 0; i < 200 && !logged("Job manager resumed"); ++i) std::this_thread::sleep_for(10ms);
  // 4242 is the fake performer's pid, and 1 the value just set on the promise.
  EXPECT_TRUE(logged("Update subprocess 4242 ended (status 1) while the agent still runs: resuming the job manager"));
  EXPECT_TRUE(jm->SubmitJob(job("y", jm)));
  jm->Shutdown();
}

TEST_F(UpdateJobTest, KeysInRotationAndABuildWithoutKeys) {
  {
    SCOPED_TRACE("the release signed by the newer of two keys");
    const testing::SigningKey next;
    o.publicKeys = std::vector<std::string>{key.publicBase64(), next.publicBase64()};
    // Signed with the second key in the list, hence "key 2 of 2": a match with any listed key is
    // enough, so old and new keys can overlap.
    offer("0.2.0", &next);
    ASSERT_FALSE(run("job-1"));
    EXPECT_TRUE(logged("Update manifest signature verified (key 2 of 2)"));
    EXPECT_EQ(spawned.size(), 1u);
    // The promise is now spent, so the performer spawned in the next block ends as soon as it is
    // waited on.
    performerEnd->set_value(0);
  }
  {
    SCOPED_TRACE("no keys: no signature is fetched, and the log says so once");
    // The first run left an update in progress; without this removal the second would be refused.
    std::filesystem::remove(stateFile());
    std::filesystem::remove(dir.file("updates/version.json.sig"));
    o.publicKeys = std::vector<std::string>{};
    // The first block already fetched a signature, so the count is compared with its value here
    // and not with zero.
    const auto before = cloud.requests("?path=/version.json.sig").size();
    ASSERT_FALSE(run("job-2"));
    EXPECT_EQ(spawned.size(), 2u);
    EXPECT_EQ(cloud.requests("?path=/version.json.sig").size(), before);
    const auto l = log.lines();
    EXPECT_EQ(std::count(l.begin(), l.end(),
                         "Warning: the update manifest's signature was not checked: this build has no update keys"),
              1);
  }
}

TEST_F(UpdateJobTest, TheStateFileGuardsAgainstASecondUpdate) {
  std::filesystem::create_directories(dir.file("data"));
  {
    SCOPED_TRACE("an unreadable state is replaced");
    writeAll(stateFile(), "{oops");
    ASSERT_FALSE(run("job-1"));
    EXPECT_TRUE(logged("Warning: could not load update state: invalid character 'o' looking for beginning of object key string"));
    // The damaged file is replaced with one that names the running version, whereas a missing file
    // leaves the version empty, as the hand-over test shows.
    EXPECT_EQ(state().CurrentVersion, "0.1.0");
  }
  {
    SCOPED_TRACE("an update in progress refuses the next");
    // Comparing the raw text shows that a refused job does not touch the state, not even the time
    // of the attempt.
    const std::string before = readAll(stateFile());
    EXPECT_EQ(run("job-2").message(), "another update is already in progress");
    EXPECT_EQ(readAll(stateFile()), before);
    // An age of exactly 30 minutes still counts as in progress; the 31 minutes used below are past
    // the limit.
    now = kNow.add(30min);  // not yet stale
    EXPECT_EQ(run("job-3").message(), "another update is already in progress");
    EXPECT_EQ(spawned.size(), 1u);
  }
  {
    SCOPED_TRACE("one left behind longer than 30 minutes is recorded as failed");
    now = kNow.add(31min);
    // Its performer was killed: its hand-over file names where it was going.
    UpdateConfig left;
    left.JobID = "job-1";
    // Differs from the offered 0.2.0, so finding 0.1.9 in the history proves that it was read from
    // the leftover file.
    left.Manifest.Version = "0.1.9";
    const std::string leftover = dir.file("data/staging/update-config-job-1.json");
    writeAll(leftover, *encodeUpdateConfig(left));
    ASSERT_FALSE(run("job-4"));
    EXPECT_FALSE(exists(leftover));
    EXPECT_TRUE(logged("Warning: the update in progress since 2025-01-31 13:05:09.1234567 +0000 UTC did not finish "
                       "within 30m0s: recording it as failed"));
    const UpdateState s = state();
    // The flag now belongs to job-4, which took over after the old attempt was written to the
    // history.
    EXPECT_TRUE(s.UpdateInProgress);
    EXPECT_TRUE(s.LastUpdateAttempt.sameMoment(now));
    ASSERT_TRUE(s.UpdateHistory);
    ASSERT_EQ(s.UpdateHistory->size(), 1u);
    EXPECT_FALSE(s.UpdateHistory->front().Success);
    EXPECT_EQ(s.UpdateHistory->front().FromVersion, "0.1.0");
    EXPECT_EQ(s.UpdateHistory->front().ToVersion, "0.1.9");
    EXPECT_EQ(s.UpdateHistory->front().Error, "update abandoned: no result within 30m0s");
    EXPECT_EQ(spawned.size(), 2u);
  }
  {
    SCOPED_TRACE("one begun at a time ahead of the clock (set back since) is stale too");
    UpdateState s = state();
    // The age comes out as minus two hours, which is not over 30 minutes. Judged by age alone,
    // this update would block others until the clock had caught up, two and a half hours later.
    s.LastUpdateAttempt = now.add(2h);
    ASSERT_FALSE(saveUpdateState(stateFile(), s));
    ASSERT_FALSE(run("job-5"));
    // One entry for job-1 and one for job-4, both given up as abandoned.
    EXPECT_EQ(state().UpdateHistory->size(), 2u);
    EXPECT_EQ(spawned.size(), 3u);
  }
}

TEST_F(UpdateJobTest, ADrainThatRunsOutGivesUpAndResumes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> running{false};
  auto jm = manager([&](const Context&, const JobOpts&) {
    running = true;
    released.wait();
    return Error();
  });
  ASSERT_TRUE(jm->SubmitJob(job("busy", jm)));
  // Waits until the worker is inside the runner, so that the drain meets a job that cannot finish.
  for (int i = 0; i < 200 && !running; ++i) std::this_thread::sleep_for(10ms);
  o.drainTimeout = 100ms;
  Error e = run("job-1", jm);
  EXPECT_EQ(e.message(), "failed to drain job queue: timeout waiting for 1 jobs to complete");
  const UpdateState s = state();
  // Giving up clears the flag; otherwise the next update would be refused until this one went
  // stale.
  EXPECT_FALSE(s.UpdateInProgress);
  ASSERT_TRUE(s.UpdateHistory);
  EXPECT_EQ(s.UpdateHistory->back().Error, "failed to drain job queue: timeout waiting for 1 jobs to complete");
  EXPECT_EQ(s.UpdateHistory->back().ToVersion, "0.2.0");
  EXPECT_TRUE(spawned.empty());
  // Accepted while "busy" is still blocked, so the manager was resumed by the failed update and
  // not by the queue emptying.
  EXPECT_TRUE(jm->SubmitJob(job("after", jm)));
  // Must come before Shutdown(), as the runner stays blocked until this is set.
  release.set_value();
  jm->Shutdown();
}

TEST_F(UpdateJobTest, ASpawnThatFailsGivesUpAndResumes) {
  auto jm = manager([](const Context&, const JobOpts&) { return Error(); });
  spawnError = Error::make("failed to start subprocess: fork/exec x: permission denied");
  Error e = run("job-1", jm);
  EXPECT_EQ(e.message(), "failed to spawn update subprocess: failed to start subprocess: fork/exec x: permission denied");
  const UpdateState s = state();
  EXPECT_FALSE(s.UpdateInProgress);
  // The history keeps the spawn's own error, while the returned message puts "failed to spawn
  // update subprocess: " in front of it.
  EXPECT_EQ(s.UpdateHistory->back().Error, "failed to start subprocess: fork/exec x: permission denied");
  EXPECT_TRUE(jm->SubmitJob(job("after", jm)));
  jm->Shutdown();
}

TEST_F(UpdateJobTest, OfTwoUpdateJobsAtOnceOneIsRefused) {
  std::vector<std::thread> jobs;
  // Sized up front so that each thread writes its own element; no lock is needed and nothing is
  // moved.
  std::vector<Error> results(2);
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    jobs.emplace_back([this, i, &results] { results[static_cast<std::size_t>(i)] = run("job-" + std::to_string(i)); });
  }
  for (auto& j : jobs) j.join();
  // Either job may win, so the refusals are counted instead of naming the loser. No manager is
  // passed, so the choice is made by the update code itself.
  const int refused = static_cast<int>(std::count_if(results.begin(), results.end(), [](const Error& e) {
    return e.message() == "another update is already in progress";
  }));
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(spawned.size(), 1u);
}

TEST(UpdateJobNames, AJobIdNeverLeavesTheStagingFolder) {
  // In these cases letters, digits, dots and hyphens stay, and other characters become an
  // underscore and two hex digits: "/" turns into _2f. The underscore is escaped too (a_b gives
  // a_5fb), so an id that already looks escaped can't be mistaken for another.
  const struct {
    const char* id;
    const char* component;
  } cases[] = {
      {"3f2c1a9e-7b4d-4c1e-9a2b-0d5e6f7a8b9c", "3f2c1a9e-7b4d-4c1e-9a2b-0d5e6f7a8b9c"},
      {"../../etc/passwd", ".._2f.._2fetc_2fpasswd"},
      {"..\\..\\Windows\\x", ".._5c.._5cWindows_5cx"},
      {"C:x", "C_3ax"},
      {"a_b", "a_5fb"},
      {"a b\n", "a_20b_0a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobFileComponent(c.id), c.component) << c.id;
    const std::string staging = platform::joinPath({"/data", "staging"});
    for (const std::string& name : {handOverFileName(c.id), performerLogName(c.id)}) {
      // Getting the staging folder back shows that the name added a single path component and did
      // not climb out of it.
      EXPECT_EQ(platform::dirOf(platform::joinPath({staging, name})), staging) << name;
      // Repeated by Windows rules, where a backslash or a drive colon also shapes a path. The
      // expected folder goes through cleanPath so that both sides are in that style's form.
      EXPECT_EQ(platform::dirOf(platform::joinPath({staging, name}), platform::PathStyle::Windows),
                platform::cleanPath(staging, platform::PathStyle::Windows))
          << name;
    }
  }
  EXPECT_EQ(handOverFileName("j1"), "update-config-j1.json");
  EXPECT_EQ(performerLogName("j1"), "update-j1.log");
  EXPECT_EQ(performerUnitName("j1"), "velto-etl-update@j1.service");
  // A performer that systemd starts finds its log from the hand-over file.
  for (const auto& c : cases) {
    const std::string staging = platform::joinPath({"/data", "staging"});
    // The id is not decoded: the escaped part between "update-config-" and ".json" is carried over
    // to "update-" and ".log" in the same folder. An empty id works too.
    EXPECT_EQ(performerLogPathFor(platform::joinPath({staging, handOverFileName(c.id)})),
              platform::joinPath({staging, performerLogName(c.id)}))
        << c.id;
  }
  // Names that miss the "update-config-" prefix or its hyphen give an empty path instead of a
  // guessed one.
  for (const char* other : {"/data/staging/update-config.json", "/data/staging/velto-etl-service", "config.json"}) {
    EXPECT_EQ(performerLogPathFor(other), "") << other;
  }
}

TEST(UpdateJobSpawn, WritesTheHandOverAndStartsTheProgramWithItsLog) {
  testing::TempDir dir;
  UpdateConfig c;
  // Holds slashes, so the files below can be found only under the escaped form .._2fjob_2f1.
  c.JobID = "../job/1";
  c.Manifest.Version = "0.2.0";
  c.StagingDir = dir.file("staging");
  std::filesystem::create_directories(dir.file("staging"));
  // A program that prints its arguments stands in for the agent's executable.
  const std::string script = dir.file("performer.sh");
  // Writes one line to standard output and one to standard error, to show that both reach the log,
  // and exits with 3 so that the status can be told from a plain success.
  writeAll(script, "#!/bin/sh\necho \"args: $*\"\necho \"parent: $VELTO_UPDATE_PARENT_PID\" >&2\nexit 3\n");
  // Without the execute permission the script could not be started.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  testing::LogCapture log;
  auto p = spawnUpdateSubprocess(c, script);
  ASSERT_TRUE(p) << p.error().message();
  // Waits first, because the log is complete only when the child has ended.
  EXPECT_EQ((*p)->wait(), 3);
  const std::string handOver = dir.file("staging/update-config-.._2fjob_2f1.json");
  EXPECT_EQ(readAll(handOver), *encodeUpdateConfig(c));
  EXPECT_EQ(readAll(dir.file("staging/update-.._2fjob_2f1.log")),
            "args: --perform-update " + handOver + "\nparent: " + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Update subprocess started with PID " + std::to_string((*p)->pid())});
  // The files are the service account's alone.
  EXPECT_EQ(std::filesystem::status(handOver).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The spawn does not create the staging folder, so writing the hand-over file fails before any
  // program is started.
  c.StagingDir = dir.file("missing");
  auto bad = spawnUpdateSubprocess(c, script);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix; the file name and the system's error text follow it.
  EXPECT_EQ(bad.error().message().rfind("failed to write config file: open " + dir.file("missing/"), 0), 0u)
      << bad.error().message();
  c.StagingDir = dir.file("staging");
  // The staging folder exists again, so the hand-over file can be written and the failure comes
  // from starting the program.
  auto missing = spawnUpdateSubprocess(c, dir.file("no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to start subprocess: fork/exec " + dir.file("no-such-program"), 0),
            0u)
      << missing.error().message();
}

}  // namespace
}  // namespace velto
