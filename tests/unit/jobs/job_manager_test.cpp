/*
 * Drives a JobManager on real threads and checks what it reports, logs and counts while jobs run,
 * fail, time out, are refused or are cut off by a shutdown. A submitted job goes from the queue to
 * a worker, is reported started, runs in GatedRunner until the test releases it or its context
 * ends, and is then reported completed or failed. RecordingReporter and LogCapture store what
 * comes out, each behind its own mutex because several threads write to them. The final report
 * goes out before the job leaves the active set, so tests that check both must wait for both.
 */
#include "jobs/job_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/callback_fault.h"
#include "core/log.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

// Log lines without their time prefix, from every thread.
class LogCapture {
 public:
  LogCapture() {
    // The sink runs on whichever thread logs, hence the lock. It also holds this, so the
    // destructor has to remove it.
    log::setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // substr throws std::out_of_range for a line shorter than 20 characters, so this relies on
      // the full time prefix being there.
      std::string l(line.substr(20));
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~LogCapture() { log::setSink({}); }
  // Returns a copy, so a caller can walk the lines while other threads go on logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines equal to the whole text; a line that merely contains it does not count. Use
  // countPrefix when the end of the line varies.
  int count(std::string_view text) const {
    auto l = lines();
    return static_cast<int>(std::count(l.begin(), l.end(), text));
  }
  int countPrefix(std::string_view prefix) const {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, which makes it a starts-with
    // test.
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One call to the reporter. The reason is filled in for failed reports only.
struct Report {
  std::string kind;
  std::string id;
  std::string reason;
};

// Stores each report in order of arrival, across all jobs, and then decides whether the call
// fails. Refused attempts are therefore in the list too, while a final report that hangs is never
// stored.
class RecordingReporter : public cloud::StatusReporter {
 public:
  Error started(const Context&, std::string_view id) override { return record("started", id, ""); }
  Error heartbeat(const Context&, std::string_view id) override { return record("heartbeat", id, ""); }
  Error completed(const Context& ctx, std::string_view id) override { return final("completed", ctx, id, ""); }
  Error failed(const Context& ctx, std::string_view id, std::string_view reason) override {
    return final("failed", ctx, id, reason);
  }

  // Final reports hang until their context ends, like an API that stopped
  // answering.
  void hangFinals() {
    std::lock_guard lock(mu_);
    hangFinals_ = true;
  }

  // Makes every report of this kind fail.
  void failKind(const std::string& kind) {
    std::lock_guard lock(mu_);
    failing_.insert(kind);
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<Report> reportsFor(const std::string& id) const {
    std::vector<Report> out;
    for (auto& r : reports()) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  // Waits until `n` final reports (completed or failed) have been recorded.
  bool waitFinals(size_t n, Clock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    // Counts attempts, not jobs: one job whose final report fails three times satisfies
    // waitFinals(3). Returns false when the limit passes first.
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), [](const Report& r) {
               return r.kind == "completed" || r.kind == "failed";
             })) >= n;
    });
  }

 private:
  Error record(const char* kind, std::string_view id, std::string_view reason) {
    std::lock_guard lock(mu_);
    // Stored before the failure is decided, so that a test can count the attempts of a retried
    // report.
    reports_.push_back({kind, std::string(id), std::string(reason)});
    cv_.notify_all();
    if (failing_.count(kind)) return Error::make("unexpected status code: 500, with error map[]");
    return {};
  }
  Error final(const char* kind, const Context& ctx, std::string_view id, std::string_view reason) {
    bool hang = false;
    {
      // The flag is copied under the lock and the lock is dropped before the wait below. Holding
      // it while hanging would block every other report and the test's own calls to reports().
      std::lock_guard lock(mu_);
      hang = hangFinals_;
    }
    if (hang) {
      ctx.wait();
      return ctx.err();
    }
    return record(kind, id, reason);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> failing_;
  std::vector<Report> reports_;
  bool hangFinals_ = false;
};

// Runner whose jobs block until released, by job identifier. Like the real
// runners they stop when their context ends, unless told to ignore it.
class GatedRunner {
 public:
  // The returned function keeps a pointer to this object, so the gate must outlive every manager
  // that uses it. The fixture owns the gate and the managers are locals of the test bodies, which
  // end first.
  JobRunner runner() {
    return [this](const Context& ctx, const JobOpts& opts) -> Error {
      const std::string& id = opts.Job.ID;
      // One mutex guards the whole gate. The waits below give it up while they block, so several
      // jobs can be inside at the same time.
      std::unique_lock lock(mu_);
      ++running_;
      ++started_[id];
      cv_.notify_all();
      // Releases are remembered, not just signalled, so a job released before it starts runs
      // straight through.
      const auto released = [&] { return released_.count(id) || releaseAll_; };
      Error result;
      if (ignoring_.count(id)) {
        cv_.wait(lock, released);
      } else if (!ctx.wait(lock, cv_, released)) {
        result = Error::wrap("SQL execution error", ctx.err());
      }
      // Looked up after the wait, so setResult works until the job is released. It does not
      // replace an error caused by the context.
      if (auto it = results_.find(id); it != results_.end() && !result) result = it->second;
      --running_;
      // Counted before the function returns, so waitFinished can succeed while the job's final
      // report is still to come.
      ++finished_[id];
      cv_.notify_all();
      return result;
    };
  }
  // The job runs on after its context has ended, until released.
  void ignoreContext(const std::string& id) {
    std::lock_guard lock(mu_);
    ignoring_.insert(id);
  }
  void release(const std::string& id) {
    std::lock_guard lock(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mu_);
    releaseAll_ = true;
    cv_.notify_all();
  }
  void setResult(const std::string& id, Error e) {
    std::lock_guard lock(mu_);
    results_[id] = std::move(e);
  }
  bool waitRunning(int n, Clock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    // Looks at the jobs running now, not at those started in total. A job that runs through
    // quickly can be missed, so startedCount is the check for whether it ran at all.
    return cv_.wait_for(lock, limit, [&] { return running_ >= n; });
  }
  bool waitFinished(const std::string& id, int n = 1, Clock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finished_[id] >= n; });
  }
  int startedCount(const std::string& id) {
    std::lock_guard lock(mu_);
    return started_[id];
  }
  // A manager destroyed by a failing assertion still waits for its tasks.
  ~GatedRunner() {
    // Everything is released first, because a job told to ignore its context would otherwise keep
    // running_ above zero and the wait below would not end.
    releaseAll();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_, ignoring_;
  std::map<std::string, Error> results_;
  std::map<std::string, int> started_, finished_;
  int running_ = 0;
  bool releaseAll_ = false;
};

// Polls a condition that another thread makes true.
template <typename Pred>
bool eventually(Pred pred, Clock::duration limit = 10s) {
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero. It runs on the calling thread and must do its own locking for shared data.
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Shortens the delays but leaves maxWorkers at its default, and the queue test relies on that
// default being ten. The grace of two seconds gives a gated job ample time to notice its ended
// context and stop before it is reported.
JobManagerOptions fastOptions() {
  JobManagerOptions o;
  o.heartbeatInterval = 10s;  // tests that want heartbeats shorten it
  o.retryBaseDelay = 10ms;
  o.drainCheckInterval = 5ms;
  o.jobEndGrace = 2s;
  return o;
}

class JobManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<JobOpts> job(const std::string& id) {
    // The runners in these tests look only at the job's ID, so the command can stay an empty
    // object.
    auto o = std::make_shared<JobOpts>(JobOpts{cfg, Job{id, "{}", "PENDING", "", ""}, nullptr});
    return o;
  }
  std::shared_ptr<const Config> cfg =
      std::make_shared<const Config>(Config{"token", "mysql", "u:p@tcp(h:1)/d", "", false, false});
  LogCapture logs;
  RecordingReporter reporter;
  GatedRunner gate;
};

TEST_F(JobManagerTest, RunsJobAndReportsInOrder) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  ASSERT_TRUE(m.SubmitJob(job("j1")));
  ASSERT_TRUE(gate.waitRunning(1));
  EXPECT_TRUE(m.IsJobActive("j1"));
  // Set before the release; afterwards the job could finish without seeing it. An empty Error
  // stands for success.
  gate.setResult("j1", Error());
  gate.release("j1");
  ASSERT_TRUE(reporter.waitFinals(1));
  // The report is recorded while the job is still active. Shutdown waits for the rest, which makes
  // the IsJobActive check below reliable.
  m.Shutdown();

  auto r = reporter.reportsFor("j1");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, "started");
  EXPECT_EQ(r[1].kind, "completed");
  EXPECT_FALSE(m.IsJobActive("j1"));
  EXPECT_EQ(logs.count("Job j1 queued for processing"), 1);
  EXPECT_EQ(logs.count("Processing job: j1"), 1);
  EXPECT_EQ(logs.count("Job j1 finished. Status: COMPLETED"), 1);
  EXPECT_EQ(logs.countPrefix("Heartbeat"), 0);  // a short job sends none
}

TEST_F(JobManagerTest, FailedJobCarriesItsErrorAsReason) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  // Result and release are both in place before the submission, so the job does not block at all.
  gate.setResult("j1", Error::make("SQL execution error: boom"));
  gate.release("j1");
  m.SubmitJob(job("j1"));
  ASSERT_TRUE(reporter.waitFinals(1));
  m.Shutdown();
  auto r = reporter.reportsFor("j1");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].kind, "failed");
  EXPECT_EQ(r[1].reason, "SQL execution error: boom");
  auto met = m.GetMetrics();
  EXPECT_EQ(met.started, 1);
  EXPECT_EQ(met.failed, 1);
  EXPECT_EQ(met.completed, 0);
  EXPECT_EQ(logs.count("Job j1 finished. Status: FAILED"), 1);
}

// The job task, the heartbeat task and the workers are thread bodies: an
// exception in one fails that job (or is logged) and the manager works on.
TEST_F(JobManagerTest, AnExceptionInAJobTaskFailsThatJobOnly) {
  // Throws for one job and passes the others to the gate, so a single manager handles both cases.
  JobRunner runner = [&, gated = gate.runner()](const Context& ctx, const JobOpts& opts) -> Error {
    if (opts.Job.ID == "boom") throw std::runtime_error("runner broke");
    return gated(ctx, opts);
  };
  JobManager m(Context(), reporter, runner, fastOptions());
  m.SubmitJob(job("boom"));
  ASSERT_TRUE(reporter.waitFinals(1));
  gate.release("j2");
  m.SubmitJob(job("j2"));
  ASSERT_TRUE(reporter.waitFinals(2));
  m.Shutdown();
  auto r = reporter.reportsFor("boom");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].kind, "failed");
  // The text before the exception's message names the task that caught it, both in the reason and
  // in the log.
  EXPECT_EQ(r[1].reason, "job task: runner broke");
  EXPECT_EQ(logs.count("job task: caught an exception: runner broke"), 1);
  EXPECT_EQ(reporter.reportsFor("j2").back().kind, "completed");
}

TEST_F(JobManagerTest, AnExceptionInTheHeartbeatOrWorkerBodyLeavesTheManagerWorking) {
  auto o = fastOptions();
  // With a single worker, the job "next" can run only if the worker's loop goes on after the
  // exception.
  o.maxWorkers = 1;
  JobManager m(Context(), reporter, gate.runner(), o);
  {
    testing::CallbackFault fault("heartbeat task");
    m.SubmitJob(job("hb"));
    // The job is held until the fault has been logged; released earlier, it could end before the
    // heartbeat task had run.
    ASSERT_TRUE(eventually([&] { return logs.count("heartbeat task: caught an exception: injected fault in heartbeat task") == 1; }));
    gate.release("hb");
    ASSERT_TRUE(reporter.waitFinals(1));
  }
  EXPECT_EQ(reporter.reportsFor("hb").back().kind, "completed");
  {
    // The one worker loses the job it took and takes the next.
    testing::CallbackFault fault("job worker");
    m.SubmitJob(job("lost"));
    ASSERT_TRUE(eventually([&] { return logs.count("job worker: caught an exception: injected fault in job worker") == 1; }));
  }
  gate.release("next");
  m.SubmitJob(job("next"));
  ASSERT_TRUE(reporter.waitFinals(2));
  m.Shutdown();
  EXPECT_EQ(reporter.reportsFor("next").back().kind, "completed");
  // The exception struck before the started report, so the job leaves no report at all and is not
  // run again.
  EXPECT_TRUE(reporter.reportsFor("lost").empty());
}

TEST_F(JobManagerTest, QueueFullDropsWithTenRunningAndHundredWaiting) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.SubmitJob(job("run" + std::to_string(i))));
  // All ten must have left the queue before it is filled. One still waiting there would take a
  // place and make one of the next hundred submissions fail. With 10 running and 100 queued,
  // "extra" is the 111th job and finds no room.
  ASSERT_TRUE(gate.waitRunning(10));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.SubmitJob(job("wait" + std::to_string(i)))) << i;
  EXPECT_FALSE(m.SubmitJob(job("extra")));
  EXPECT_EQ(logs.count("Job queue full, dropping job extra"), 1);
  // Queued jobs are not active; only the ten running ones are counted.
  EXPECT_EQ(m.GetMetrics().active, 10);
  gate.releaseAll();
  ASSERT_TRUE(reporter.waitFinals(110, 30s));
  m.Shutdown();
  auto met = m.GetMetrics();
  EXPECT_EQ(met.started, 110);
  EXPECT_EQ(met.completed, 110);
}

TEST_F(JobManagerTest, PausedUntilResumeAfterDrainSuccessOrTimeout) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());

  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the drain succeeded.
  // The manager stays paused afterwards until Resume is called.
  ASSERT_FALSE(m.DrainQueue(1s, ""));
  EXPECT_FALSE(m.SubmitJob(job("a")));
  EXPECT_EQ(logs.count("Job a rejected: job manager is paused for update"), 1);
  m.Resume();
  EXPECT_EQ(logs.count("Job manager resumed"), 1);
  ASSERT_TRUE(m.SubmitJob(job("b")));
  ASSERT_TRUE(gate.waitRunning(1));

  // Job b is still held by the gate, so the drain has to run into its 30 ms limit. A failed drain
  // leaves the manager paused as well.
  Error err = m.DrainQueue(30ms, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timeout waiting for 1 jobs to complete");
  EXPECT_GE(logs.count("Waiting for 1 active job(s) to complete..."), 1);
  EXPECT_FALSE(m.SubmitJob(job("c")));
  EXPECT_EQ(logs.count("Job c rejected: job manager is paused for update"), 1);
  m.Resume();
  EXPECT_TRUE(m.SubmitJob(job("d")));
  gate.releaseAll();
  // Two finals, for b and d. The refused jobs a and c were dropped, not kept for later.
  ASSERT_TRUE(reporter.waitFinals(2));
  m.Shutdown();
}

TEST_F(JobManagerTest, DrainExcludingTheOnlyActiveJobReturnsAtOnce) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  m.SubmitJob(job("self"));
  ASSERT_TRUE(gate.waitRunning(1));
  // A job that drains the queue from inside itself would wait for its own end, which is why it can
  // be excluded. If the exclusion were ignored, this call would block for the full five minutes.
  ASSERT_FALSE(m.DrainQueue(5min, "self"));
  // The drain's own lines; the workers log from their threads meanwhile.
  std::vector<std::string> l;
  for (auto& line : logs.lines()) {
    if (line.rfind("Worker ", 0) != 0 && line.rfind("Processing job: ", 0) != 0) l.push_back(line);
  }
  auto it = std::find(l.begin(), l.end(), "Draining job queue (timeout: 5m0s, excluding job: self)...");
  ASSERT_NE(it, l.end());
  // Checked first because the next line reads the element after the match.
  ASSERT_NE(it + 1, l.end());
  EXPECT_EQ(*(it + 1), "Job queue drained successfully");
  EXPECT_EQ(logs.countPrefix("Waiting for"), 0);

  // An empty exclusion excludes nothing.
  Error err = m.DrainQueue(20ms, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timeout waiting for 1 jobs to complete");
  gate.releaseAll();
  ASSERT_TRUE(reporter.waitFinals(1));
  m.Shutdown();
}

TEST_F(JobManagerTest, DrainWithZeroTimeoutFailsAtOnce) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  // Nothing is running, yet the drain fails, so an expired limit counts before an empty manager
  // does. The manager is paused all the same, and job x is refused.
  Error err = m.DrainQueue(0s, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "timeout waiting for 0 jobs to complete");
  EXPECT_EQ(logs.count("Draining job queue (timeout: 0s, excluding job: )..."), 1);
  EXPECT_FALSE(m.SubmitJob(job("x")));
  m.Shutdown();
}

TEST_F(JobManagerTest, DeadlineStopsTheJobsWorkBeforeItIsReported) {
  auto o = fastOptions();
  // The gate is never opened for this job, so only the deadline can end it.
  o.jobTimeout = 50ms;
  JobManager m(Context(), reporter, gate.runner(), o);
  m.SubmitJob(job("slow"));
  ASSERT_TRUE(reporter.waitFinals(1));
  // The work saw its context end and stopped before the report went out.
  EXPECT_TRUE(gate.waitFinished("slow", 1, 0ms));
  auto r = reporter.reportsFor("slow");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].kind, "failed");
  // The reason is the context's own error, without the "SQL execution error" text the runner
  // wrapped around it.
  EXPECT_EQ(r[1].reason, "context deadline exceeded");
  EXPECT_TRUE(eventually([&] { return !m.IsJobActive("slow"); }));
  m.Shutdown();
}

TEST_F(JobManagerTest, JobStillEndingHoldsItsWorkerAndStaysActive) {
  // One worker: a job that has not yet stopped after its deadline must not
  // let the next job start beside it.
  auto o = fastOptions();
  o.maxWorkers = 1;
  o.jobTimeout = 30ms;
  // The deadline comes after 30 ms and the grace ends 30 ms later, so "stuck" is reported failed
  // after about 60 ms although its runner has not returned.
  o.jobEndGrace = 30ms;
  JobManager m(Context(), reporter, gate.runner(), o);
  // Must be set before the job starts, because the runner reads it once on entry.
  gate.ignoreContext("stuck");
  m.SubmitJob(job("stuck"));
  m.SubmitJob(job("next"));
  ASSERT_TRUE(reporter.waitFinals(1));
  EXPECT_EQ(reporter.reportsFor("stuck").back().reason, "context deadline exceeded");
  // Reported failed after the grace, but still running: still active.
  EXPECT_TRUE(m.IsJobActive("stuck"));
  EXPECT_EQ(m.GetMetrics().active, 1);
  EXPECT_FALSE(gate.waitFinished("stuck", 1, 50ms));
  // The only worker is still tied to "stuck", so "next" has to stay in the queue.
  EXPECT_EQ(gate.startedCount("next"), 0);
  gate.release("stuck");
  ASSERT_TRUE(eventually([&] { return gate.startedCount("next") == 1; }));
  EXPECT_TRUE(gate.waitFinished("stuck"));
  EXPECT_FALSE(m.IsJobActive("stuck"));
  gate.release("next");
  ASSERT_TRUE(reporter.waitFinals(2));
  m.Shutdown();
  EXPECT_EQ(m.GetMetrics().failed, 1);
  EXPECT_EQ(m.GetMetrics().completed, 1);
}

TEST_F(JobManagerTest, WorkThatCompletedAsItsContextEndedIsNotReportedFailed) {
  // The task finishes its work (say, the upload was completed) in the same
  // moment the deadline passes: the object exists, so the job completed.
  auto o = fastOptions();
  o.jobTimeout = 20ms;
  // Returns success only after its context has ended, so the manager sees an expired deadline and
  // a good result together. The result must win.
  JobRunner finishesLate = [](const Context& ctx, const JobOpts&) -> Error {
    ctx.wait();
    return {};
  };
  JobManager m(Context(), reporter, finishesLate, o);
  m.SubmitJob(job("late"));
  ASSERT_TRUE(reporter.waitFinals(1));
  m.Shutdown();
  EXPECT_EQ(reporter.reportsFor("late").back().kind, "completed");
}

TEST_F(JobManagerTest, StartedReportFailureSkipsTheJob) {
  reporter.failKind("started");
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  m.SubmitJob(job("j"));
  // This job gets no final report, so waitFinals would run into its limit; the failed counter is
  // what shows the end.
  ASSERT_TRUE(eventually([&] { return m.GetMetrics().failed == 1; }));
  m.Shutdown();
  auto met = m.GetMetrics();
  // The job counts as started and failed although its runner was never called, which keeps started
  // equal to completed plus failed.
  EXPECT_EQ(met.started, 1);
  EXPECT_EQ(met.failed, 1);
  EXPECT_EQ(met.active, 0);
  EXPECT_FALSE(m.IsJobActive("j"));
  EXPECT_EQ(gate.startedCount("j"), 0);
  auto r = reporter.reportsFor("j");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "started");
  EXPECT_EQ(logs.count("Failed to update job status to RUNNING for job j: unexpected status code: 500, with error map[]"), 1);
}

TEST_F(JobManagerTest, FinalReportRetriedThreeTimes) {
  reporter.failKind("completed");
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  gate.release("j");
  m.SubmitJob(job("j"));
  // The three finals are three attempts for the same job.
  ASSERT_TRUE(reporter.waitFinals(3));
  ASSERT_TRUE(eventually([&] { return !m.IsJobActive("j"); }));
  m.Shutdown();
  const std::string e = "unexpected status code: 500, with error map[]";
  auto l = logs.lines();
  std::vector<std::string> retries;
  for (auto& line : l) {
    if (line.rfind("API call failed", 0) == 0 || line.rfind("Failed to update job status", 0) == 0) retries.push_back(line);
  }
  // Three attempt lines and one closing line that gives up.
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_EQ(retries[0], "API call failed (attempt 1/3): " + e);
  EXPECT_EQ(retries[1], "API call failed (attempt 2/3): " + e);
  EXPECT_EQ(retries[2], "API call failed (attempt 3/3): " + e);
  EXPECT_EQ(retries[3], "Failed to update job status to COMPLETED for job j: " + e);
  // The counter follows the job, not the report.
  EXPECT_EQ(m.GetMetrics().completed, 1);
  // One started report and three completed attempts.
  EXPECT_EQ(reporter.reportsFor("j").size(), 4u);
}

TEST_F(JobManagerTest, HeartbeatsWhileRunningAndNoneAfter) {
  auto o = fastOptions();
  // Long enough that the started report (sent once the heartbeat task is
  // already ticking) goes first even on a busy machine.
  o.heartbeatInterval = 80ms;
  JobManager m(Context(), reporter, gate.runner(), o);
  m.SubmitJob(job("long"));
  ASSERT_TRUE(gate.waitRunning(1));
  // The gate is opened only after two heartbeats have been logged, so both are recorded before the
  // final report.
  ASSERT_TRUE(eventually([&] { return logs.count("Heartbeat updated for job long") >= 2; }));
  gate.release("long");
  ASSERT_TRUE(reporter.waitFinals(1));
  m.Shutdown();
  auto r = reporter.reportsFor("long");
  // At least started, two heartbeats and completed.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r.front().kind, "started");
  EXPECT_EQ(r.back().kind, "completed");
  // Checks everything between the first and the last report; with four reports that is indexes 1
  // and 2. Writing i + 1 < size avoids subtracting from an unsigned number.
  for (size_t i = 1; i + 1 < r.size(); ++i) EXPECT_EQ(r[i].kind, "heartbeat");
}

TEST_F(JobManagerTest, HeartbeatFailureIsLoggedAndHeartbeatsGoOn) {
  reporter.failKind("heartbeat");
  auto o = fastOptions();
  o.heartbeatInterval = 10ms;
  JobManager m(Context(), reporter, gate.runner(), o);
  m.SubmitJob(job("hb"));
  // Two failures are needed: the second shows that the task kept going after the first.
  EXPECT_TRUE(eventually([&] { return logs.countPrefix("Failed to update heartbeat for job hb: ") >= 2; }));
  gate.release("hb");
  ASSERT_TRUE(reporter.waitFinals(1));
  m.Shutdown();
  EXPECT_EQ(reporter.reportsFor("hb").back().kind, "completed");
}

TEST_F(JobManagerTest, QueuedOrRunningJobIsNotTakenTwice) {
  auto o = fastOptions();
  // One worker, so "dup" runs while "waiting" is sure to stay in the queue and both kinds of
  // duplicate can be tried.
  o.maxWorkers = 1;
  JobManager m(Context(), reporter, gate.runner(), o);
  ASSERT_TRUE(m.SubmitJob(job("dup")));
  ASSERT_TRUE(gate.waitRunning(1));
  ASSERT_TRUE(m.SubmitJob(job("waiting")));
  // A copy of the running job and a copy of the queued one: both refused,
  // without a line of the manager's own (the intake logs its duplicate line).
  const auto before = logs.lines().size();
  EXPECT_EQ(m.SubmitJob(job("dup")).outcome, SubmitOutcome::Duplicate);
  EXPECT_EQ(m.SubmitJob(job("waiting")).outcome, SubmitOutcome::Duplicate);
  EXPECT_EQ(logs.lines().size(), before);

  gate.release("dup");
  gate.release("waiting");
  ASSERT_TRUE(reporter.waitFinals(2));
  // The finals are recorded slightly before the jobs stop being active. Without this wait the new
  // submission of "dup" below could still be refused as a duplicate.
  ASSERT_TRUE(eventually([&] { return m.GetMetrics().active == 0; }));
  EXPECT_EQ(gate.startedCount("dup"), 1);
  EXPECT_EQ(gate.startedCount("waiting"), 1);
  for (const char* id : {"dup", "waiting"}) {
    auto r = reporter.reportsFor(id);
    ASSERT_EQ(r.size(), 2u) << id;
    EXPECT_EQ(r[1].kind, "completed") << id;
  }

  // Once a run has ended, the same job may come again (a retry from the cloud).
  ASSERT_TRUE(m.SubmitJob(job("dup")));
  ASSERT_TRUE(reporter.waitFinals(3));
  m.Shutdown();
  EXPECT_EQ(gate.startedCount("dup"), 2);
  // "dup" ran twice and "waiting" once; the refused copies do not count.
  EXPECT_EQ(m.GetMetrics().started, 3);
}

TEST_F(JobManagerTest, QueuedJobsWaitWhilePausedForAnUpdate) {
  auto o = fastOptions();
  o.maxWorkers = 1;
  JobManager m(Context(), reporter, gate.runner(), o);
  ASSERT_TRUE(m.SubmitJob(job("update")));
  ASSERT_TRUE(gate.waitRunning(1));
  ASSERT_TRUE(m.SubmitJob(job("queued")));
  // Only active jobs hold up a drain. With "update" excluded it returns at once, although "queued"
  // is still waiting.
  ASSERT_FALSE(m.DrainQueue(5min, "update"));
  // The update job ends; the worker takes the queued job but must not start
  // it beside the update.
  gate.release("update");
  // Released in advance, so if it were started by mistake it would run through at once. The count
  // of starts below catches even a run too short for waitRunning to see.
  gate.release("queued");
  ASSERT_TRUE(reporter.waitFinals(1));
  // Gives the worker 50 ms to do the wrong thing before the counters are compared.
  EXPECT_FALSE(gate.waitRunning(1, 50ms));
  EXPECT_EQ(gate.startedCount("queued"), 0);
  EXPECT_FALSE(m.IsJobActive("queued"));
  EXPECT_EQ(m.GetMetrics().started, 1);

  m.Resume();
  ASSERT_TRUE(reporter.waitFinals(2));
  EXPECT_EQ(gate.startedCount("queued"), 1);

  // Held at shutdown: neither run nor reported, like a job left in the queue.
  ASSERT_TRUE(m.SubmitJob(job("busy")));
  ASSERT_TRUE(gate.waitRunning(1));
  ASSERT_TRUE(m.SubmitJob(job("held")));
  ASSERT_FALSE(m.DrainQueue(5min, "busy"));
  gate.release("busy");
  gate.release("held");
  // The finals so far are "update", "queued" and "busy"; "held" is with the paused manager when
  // the shutdown comes.
  ASSERT_TRUE(reporter.waitFinals(3));
  m.Shutdown();
  EXPECT_EQ(gate.startedCount("held"), 0);
  EXPECT_TRUE(reporter.reportsFor("held").empty());
}

TEST_F(JobManagerTest, HangingFinalReportEndsWithItsContext) {
  auto [reportCtx, stopReports] = withCancel(Context());
  auto o = fastOptions();
  // Reports get a context of their own, apart from the one that ends the jobs. Shutdown cancels
  // the job but not its report, so a hanging report needs this second way to be stopped.
  o.reportCtx = reportCtx;
  reporter.hangFinals();
  JobManager m(Context(), reporter, gate.runner(), o);
  m.SubmitJob(job("j"));
  ASSERT_TRUE(gate.waitRunning(1));
  std::atomic<bool> returned{false};
  std::thread shutdown([&] {
    m.Shutdown();
    returned = true;
  });
  // An EXPECT and not an ASSERT, because returning from here would destroy a thread that has not
  // been joined and end the program.
  EXPECT_FALSE(eventually([&] { return returned.load(); }, 50ms));
  // Must come before the join: Shutdown waits for the report, and the report waits for this
  // context.
  stopReports();
  shutdown.join();
  EXPECT_EQ(logs.count("Failed to update job status to FAILED for job j: context canceled"), 1);
  // The job counts as failed even though the report of it never got through.
  EXPECT_EQ(m.GetMetrics().failed, 1);
}

TEST_F(JobManagerTest, ShutdownReportsRunningJobsCanceledBeforeReturning) {
  JobManager m(Context(), reporter, gate.runner(), fastOptions());
  m.SubmitJob(job("a"));
  m.SubmitJob(job("b"));
  ASSERT_TRUE(gate.waitRunning(2));
  // The gate stays shut, so both jobs can end only because the shutdown cancels their contexts.
  m.Shutdown();
  // Shutdown returned: both final reports are already there.
  for (const char* id : {"a", "b"}) {
    auto r = reporter.reportsFor(id);
    ASSERT_EQ(r.size(), 2u) << id;
    EXPECT_EQ(r[1].kind, "failed");
    EXPECT_EQ(r[1].reason, "context canceled");
  }
  auto met = m.GetMetrics();
  EXPECT_EQ(met.active, 0);
  // Holds once nothing is active: every job that was started has been counted as either completed
  // or failed.
  EXPECT_EQ(met.started, met.completed + met.failed);
  EXPECT_EQ(logs.count("JobManager shutdown complete"), 1);
  EXPECT_EQ(logs.countPrefix("Worker "), 20);  // ten started, ten shutting down

  // A submission after shutdown is refused without harm.
  EXPECT_FALSE(m.SubmitJob(job("late")));
  EXPECT_EQ(logs.count("Job late rejected: job manager is shut down"), 1);
  m.Shutdown();  // a second call does nothing
  EXPECT_EQ(logs.count("JobManager shutting down..."), 1);
}

TEST_F(JobManagerTest, ParentContextEndCancelsJobs) {
  auto [parent, cancel] = withCancel(Context());
  JobManager m(parent, reporter, gate.runner(), fastOptions());
  m.SubmitJob(job("p"));
  ASSERT_TRUE(gate.waitRunning(1));
  // Ending the parent context is enough to stop the job and get it reported; Shutdown has not been
  // called yet.
  cancel();
  ASSERT_TRUE(reporter.waitFinals(1));
  EXPECT_EQ(reporter.reportsFor("p").back().reason, "context canceled");
  m.Shutdown();
}

}  // namespace
}  // namespace velto
