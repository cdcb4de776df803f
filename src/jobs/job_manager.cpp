#include "jobs/job_manager.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/gotext.h"
#include "core/log.h"

namespace velto {

JobManager::JobManager(const Context& parent, cloud::StatusReporter& reporter, JobRunner runner,
                       JobManagerOptions opts)
    : opts_(opts), reporter_(reporter), runner_(std::move(runner)), jobQueue_(opts.queueCapacity) {
  auto [ctx, cancel] = withCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  workers_.reserve(static_cast<std::size_t>(opts_.maxWorkers));
  for (int i = 0; i < opts_.maxWorkers; ++i) workers_.emplace_back([this, i] { worker(i); });
}

JobManager::~JobManager() { Shutdown(); }

void JobManager::worker(int n) {
  log::printf("Worker {} started", n);
  for (;;) {
    std::optional<std::shared_ptr<JobOpts>> item = jobQueue_.pop(ctx_);
    if (!item) break;  // the manager's context ended (or the queue closed and ran dry)
    if (*item) processJob(*item);
  }
  log::printf("Worker {} shutting down", n);
}

void JobManager::processJob(const std::shared_ptr<JobOpts>& opts) {
  const std::string id = opts->Job.ID;
  log::printf("Processing job: {}", id);

  auto [jobCtx, cancelJob] = withTimeout(ctx_, opts_.jobTimeout);
  auto ticker = std::make_shared<Ticker>(opts_.heartbeatInterval);
  {
    std::unique_lock lock(mu_);
    activeJobs_[id] = JobContext{std::shared_ptr<const Job>(opts, &opts->Job), jobCtx, cancelJob, ticker};
    ++totalStarted_;
  }

  std::thread heartbeat([this, id, ctx = jobCtx, ticker] { heartbeatLoop(id, ctx, *ticker); });
  // Every way out ends the job's context, stops the ticker and collects the
  // heartbeat task, so no heartbeat follows the final report.
  auto finish = [&] {
    cancelJob();
    ticker->stop();
    if (heartbeat.joinable()) heartbeat.join();
  };

  if (Error err = reporter_.started(id)) {
    log::printf("Failed to update job status to RUNNING for job {}: {}", id, err);
    removeJob(id);
    incrementFailed();
    finish();
    return;
  }

  const Error jobErr = runJobWithRetry(opts, jobCtx);
  finish();

  if (jobErr) {
    if (Error err = retryAPICall([&] { return reporter_.failed(id, jobErr.message()); })) {
      log::printf("Failed to update job status to FAILED for job {}: {}", id, err);
    }
    incrementFailed();
  } else {
    if (Error err = retryAPICall([&] { return reporter_.completed(id); })) {
      log::printf("Failed to update job status to COMPLETED for job {}: {}", id, err);
    }
    incrementCompleted();
  }
  removeJob(id);
  log::printf("Job {} finished. Status: {}", id, jobErr ? "FAILED" : "COMPLETED");
}

void JobManager::heartbeatLoop(const std::string& id, const Context& ctx, Ticker& ticker) {
  while (ticker.wait(ctx)) {
    if (Error err = reporter_.heartbeat(id)) {
      log::printf("Failed to update heartbeat for job {}: {}", id, err);
    } else {
      log::printf("Heartbeat updated for job {}", id);
    }
  }
}

namespace {

// Where a job task leaves its result; it never waits for a reader.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;
};

}  // namespace

Error JobManager::runJobWithRetry(const std::shared_ptr<JobOpts>& opts, const Context& ctx) {
  if (ctx.done()) return ctx.err();

  auto slot = std::make_shared<ResultSlot>();
  // The task may outlive the job (deadline, removal, shutdown): it owns what
  // it uses and its result is then dropped.
  std::thread([slot, opts, runner = runner_] {
    Error err = runner(*opts);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(err);
    slot->cv.notify_all();
  }).detach();

  std::unique_lock lock(slot->mu);
  if (ctx.wait(lock, slot->cv, [&] { return slot->result.has_value(); })) return *slot->result;
  return ctx.err();
}

Error JobManager::retryAPICall(const std::function<Error()>& op) {
  Error last;
  Clock::duration pause = opts_.retryBaseDelay;
  for (int attempt = 1; attempt <= opts_.maxAPIRetries; ++attempt) {
    if (attempt > 1) {
      std::this_thread::sleep_for(pause);  // deliberately not interruptible
      pause *= 2;
    }
    last = op();
    if (!last) return {};
    log::printf("API call failed (attempt {}/{}): {}", attempt, opts_.maxAPIRetries, last);
  }
  return last;
}

bool JobManager::SubmitJob(std::shared_ptr<JobOpts> opts) {
  const std::string id = opts ? opts->Job.ID : std::string();
  {
    std::shared_lock lock(mu_);
    if (paused_) {
      log::printf("Job {} rejected: job manager is paused for update", id);
      return false;
    }
  }
  if (jobQueue_.tryPush(std::move(opts))) {
    log::printf("Job {} queued for processing", id);
    return true;
  }
  if (jobQueue_.closed()) {
    log::printf("Job {} rejected: job manager is shut down", id);
    return false;
  }
  log::printf("Job queue full, dropping job {}", id);
  return false;
}

bool JobManager::IsJobActive(std::string_view id) const {
  std::shared_lock lock(mu_);
  return activeJobs_.count(std::string(id)) != 0;
}

JobMetrics JobManager::GetMetrics() const {
  std::shared_lock lock(mu_);
  return {totalStarted_, totalCompleted_, totalFailed_, static_cast<std::int64_t>(activeJobs_.size())};
}

void JobManager::removeJob(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = activeJobs_.find(id);
  if (it == activeJobs_.end()) return;
  it->second.CancelFunc();
  activeJobs_.erase(it);
}

void JobManager::incrementCompleted() {
  std::unique_lock lock(mu_);
  ++totalCompleted_;
}

void JobManager::incrementFailed() {
  std::unique_lock lock(mu_);
  ++totalFailed_;
}

std::int64_t JobManager::getActiveJobCountExcluding(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto count = static_cast<std::int64_t>(activeJobs_.size());
  if (!id.empty() && activeJobs_.count(std::string(id)) != 0) --count;
  return count;
}

Error JobManager::DrainQueue(Clock::duration timeout, std::string_view excluded) {
  log::printf("Draining job queue (timeout: {}, excluding job: {})...",
              gotext::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)), excluded);
  {
    std::unique_lock lock(mu_);
    paused_ = true;
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::int64_t count = getActiveJobCountExcluding(excluded);
    if (count == 0) {
      log::print("Job queue drained successfully");
      return {};
    }
    log::printf("Waiting for {} active job(s) to complete...", count);
    std::this_thread::sleep_for(opts_.drainCheckInterval);
  }
  return errorf("timeout waiting for {} jobs to complete", getActiveJobCountExcluding(excluded));
}

void JobManager::Resume() {
  {
    std::unique_lock lock(mu_);
    paused_ = false;
  }
  log::print("Job manager resumed");
}

void JobManager::Shutdown() {
  if (shutDown_.exchange(true)) return;
  log::print("JobManager shutting down...");
  cancel_();
  {
    std::unique_lock lock(mu_);
    for (auto& [id, jc] : activeJobs_) {
      log::printf("Cancelling job {}", id);
      jc.CancelFunc();
    }
  }
  jobQueue_.close();
  for (auto& w : workers_) w.join();
  log::print("JobManager shutdown complete");
}

}  // namespace velto
