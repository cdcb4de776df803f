// The job manager: a bounded queue of submitted jobs, a fixed pool of
// workers, the table of running jobs and the counters. Each job is reported
// running, kept alive by heartbeats, run under a deadline and reported with
// retries. One read-write lock guards the state; it is never held while
// anything is sent, awaited or slept on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cloud/job_status.h"
#include "core/constants.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/timer.h"
#include "jobs/command.h"

namespace velto {

// One entry of the table of running jobs. The run number tells this run of
// a job from any other, so that one run never ends or removes another's entry.
struct JobContext {
  std::shared_ptr<const velto::Job> Job;
  velto::Context Context;
  velto::CancelFunc CancelFunc;
  std::shared_ptr<Ticker> HeartbeatTimer;
  std::uint64_t Run = 0;
};

// Runs one job to its end and returns its error (job dispatch). ctx is the
// job's context: when it ends the work is to stop (the query cancelled, the
// upload aborted).
using JobRunner = std::function<Error(const Context& ctx, const JobOpts&)>;

// Why SubmitJob took a job or not. Converts to true only when queued.
enum class SubmitOutcome { Queued, Duplicate, Paused, QueueFull, ShutDown };
struct SubmitResult {
  SubmitOutcome outcome = SubmitOutcome::Queued;
  explicit operator bool() const { return outcome == SubmitOutcome::Queued; }
};

struct JobManagerOptions {
  int maxWorkers = MaxConcurrentJobs;
  std::size_t queueCapacity = JobQueueCapacity;
  Clock::duration jobTimeout = JobTimeout;
  Clock::duration heartbeatInterval = HeartbeatInterval;
  int maxAPIRetries = MaxAPIRetries;
  Clock::duration retryBaseDelay = APIRetryBaseDelay;
  Clock::duration drainCheckInterval = DrainCheckInterval;
  // How long a job whose context has ended may take to wind down (its query
  // cancelled, its upload aborted) before it is reported anyway. It counts as
  // active until it has ended, however long that takes.
  Clock::duration jobEndGrace = JobEndGrace;
  // Bounds the started and final reports. The run loop ends it when its
  // shutdown wait runs out, so that a hanging report cannot hold the stop.
  Context reportCtx;
};

struct JobMetrics {
  std::int64_t started = 0;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t active = 0;
};

class JobManager {
 public:
  // Starts the workers. The reporter and the runner must outlive the manager
  // and every job task it starts.
  JobManager(const Context& parent, cloud::StatusReporter& reporter, JobRunner runner,
             JobManagerOptions opts = {});
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Queues the job without waiting. Refused, with a log line, when paused,
  // full or shut down; refused silently when a job of that identifier is
  // already queued or running (the caller logs its own duplicate line).
  SubmitResult SubmitJob(std::shared_ptr<JobOpts> opts);
  // True while a worker holds the job (a queued job is not active).
  bool IsJobActive(std::string_view id) const;
  JobMetrics GetMetrics() const;
  // Pauses the manager and waits until no job other than `excluded` is
  // active. While paused, submissions are refused and queued jobs wait.
  Error DrainQueue(Clock::duration timeout, std::string_view excluded);
  void Resume();
  // Cancels every job, stops the workers and waits for them (and so for the
  // final reports of the running jobs). Later calls do nothing.
  void Shutdown();

 private:
  struct Registration;
  void worker(int n);
  // Waits while the manager is paused, then enters the job in the table;
  // false when the manager shut down first.
  bool registerJob(const std::shared_ptr<JobOpts>& opts, Registration& reg);
  void processJob(const std::shared_ptr<JobOpts>& opts);
  void heartbeatLoop(const std::string& id, const Context& ctx, Ticker& ticker);
  Error runJobWithRetry(const std::shared_ptr<JobOpts>& opts, const Context& ctx, std::thread& task);
  Error retryAPICall(const std::function<Error()>& op);
  void removeJob(const std::string& id, std::uint64_t run);
  void incrementCompleted();
  void incrementFailed();
  std::int64_t getActiveJobCountExcluding(std::string_view id) const;

  const JobManagerOptions opts_;
  cloud::StatusReporter& reporter_;
  const JobRunner runner_;

  mutable std::shared_mutex mu_;
  std::condition_variable_any resumed_;  // paused_ cleared or stopping_ set
  std::unordered_map<std::string, JobContext> activeJobs_;
  std::unordered_set<std::string> queued_;  // identifiers submitted and not yet taken up
  std::uint64_t nextRun_ = 0;
  bool paused_ = false;
  bool stopping_ = false;
  std::int64_t totalStarted_ = 0;
  std::int64_t totalCompleted_ = 0;
  std::int64_t totalFailed_ = 0;

  BoundedQueue<std::shared_ptr<JobOpts>> jobQueue_;
  Context ctx_;
  CancelFunc cancel_;
  std::vector<std::thread> workers_;
  std::atomic<bool> shutDown_{false};
};

}  // namespace velto
