// The job manager: a bounded queue of submitted jobs, a fixed pool of
// workers, the table of running jobs and the counters. Each job is reported
// running, kept alive by heartbeats, run under a deadline and reported with
// retries. One read-write lock guards the state; it is never held while
// anything is sent, awaited or slept on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cloud/job_status.h"
#include "core/constants.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/timer.h"
#include "jobs/command.h"

namespace velto {

// One entry of the table of running jobs.
struct JobContext {
  std::shared_ptr<const velto::Job> Job;
  velto::Context Context;
  velto::CancelFunc CancelFunc;
  std::shared_ptr<Ticker> HeartbeatTimer;
};

// Runs one job to its end and returns its error (job dispatch).
using JobRunner = std::function<Error(const JobOpts&)>;

struct JobManagerOptions {
  int maxWorkers = MaxConcurrentJobs;
  std::size_t queueCapacity = JobQueueCapacity;
  Clock::duration jobTimeout = JobTimeout;
  Clock::duration heartbeatInterval = HeartbeatInterval;
  int maxAPIRetries = MaxAPIRetries;
  Clock::duration retryBaseDelay = APIRetryBaseDelay;
  Clock::duration drainCheckInterval = DrainCheckInterval;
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

  // Queues the job without waiting; false when paused, full or shut down.
  bool SubmitJob(std::shared_ptr<JobOpts> opts);
  // True while a worker holds the job (a queued job is not active).
  bool IsJobActive(std::string_view id) const;
  JobMetrics GetMetrics() const;
  // Pauses submissions and waits until no job other than `excluded` is active.
  Error DrainQueue(Clock::duration timeout, std::string_view excluded);
  void Resume();
  // Cancels every job, stops the workers and waits for them (and so for the
  // final reports of the running jobs). Later calls do nothing.
  void Shutdown();

 private:
  void worker(int n);
  void processJob(const std::shared_ptr<JobOpts>& opts);
  void heartbeatLoop(const std::string& id, const Context& ctx, Ticker& ticker);
  Error runJobWithRetry(const std::shared_ptr<JobOpts>& opts, const Context& ctx);
  Error retryAPICall(const std::function<Error()>& op);
  void removeJob(const std::string& id);
  void incrementCompleted();
  void incrementFailed();
  std::int64_t getActiveJobCountExcluding(std::string_view id) const;

  const JobManagerOptions opts_;
  cloud::StatusReporter& reporter_;
  const JobRunner runner_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, JobContext> activeJobs_;
  bool paused_ = false;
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
