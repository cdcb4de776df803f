#include "jobs/job_manager.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "core/callback_guard.h"
#include "core/gotext.h"
#include "core/log.h"

namespace velto {

// What processJob holds of the run it registered.
struct JobManager::Registration {
  std::string id;
  std::uint64_t run = 0;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<Ticker> ticker;
};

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
    if (*item) guardCallback("job worker", [&] { processJob(*item); });
  }
  log::printf("Worker {} shutting down", n);
}

bool JobManager::registerJob(const std::shared_ptr<JobOpts>& opts, Registration& reg) {
  reg.id = opts->Job.ID;
  for (;;) {
    {
      // A job taken from the queue while the manager is paused for an update
      // waits here, uncounted, until Resume: it must not run beside the update.
      std::unique_lock lock(mu_);
      resumed_.wait(lock, [&] { return !paused_ || stopping_; });
      if (stopping_) {
        queued_.erase(reg.id);  // left like a queued job: neither run nor reported
        return false;
      }
    }
    auto [ctx, cancel] = withTimeout(ctx_, opts_.jobTimeout);
    auto ticker = std::make_shared<Ticker>(opts_.heartbeatInterval);
    std::unique_lock lock(mu_);
    if (paused_ && !stopping_) {
      // Paused meanwhile: the drain may already have found nothing active.
      lock.unlock();
      cancel();
      ticker->stop();
      continue;
    }
    queued_.erase(reg.id);
    reg.run = ++nextRun_;
    reg.ctx = ctx;
    reg.cancel = cancel;
    reg.ticker = ticker;
    activeJobs_[reg.id] = JobContext{std::shared_ptr<const Job>(opts, &opts->Job), ctx, cancel, ticker, reg.run};
    ++totalStarted_;
    return true;
  }
}

void JobManager::processJob(const std::shared_ptr<JobOpts>& opts) {
  Registration reg;
  if (!registerJob(opts, reg)) return;
  const std::string& id = reg.id;
  log::printf("Processing job: {}", id);

  std::thread heartbeat([this, id, ctx = reg.ctx, ticker = reg.ticker] {
    guardCallback("heartbeat task", [&] { heartbeatLoop(id, ctx, *ticker); });
  });
  // Every way out ends the job's context, stops the ticker and collects the
  // heartbeat task, so no heartbeat follows the final report.
  auto finish = [&] {
    reg.cancel();
    reg.ticker->stop();
    if (heartbeat.joinable()) heartbeat.join();
  };
  std::thread task;
  // Also when an exception leaves (the worker's guard catches it): a thread
  // still joinable at its end would end the process.
  struct Collect {
    std::function<void()> f;
    ~Collect() { f(); }
  } collect{[&] {
    finish();
    if (task.joinable()) task.join();
  }};

  if (Error err = reporter_.started(opts_.reportCtx, id)) {
    log::printf("Failed to update job status to RUNNING for job {}: {}", id, err);
    removeJob(id, reg.run);
    incrementFailed();
    finish();
    return;
  }

  const Error jobErr = runJobWithRetry(opts, reg.ctx, task);
  finish();

  if (jobErr) {
    if (Error err = retryAPICall([&] { return reporter_.failed(opts_.reportCtx, id, jobErr.message()); })) {
      log::printf("Failed to update job status to FAILED for job {}: {}", id, err);
    }
  } else {
    if (Error err = retryAPICall([&] { return reporter_.completed(opts_.reportCtx, id); })) {
      log::printf("Failed to update job status to COMPLETED for job {}: {}", id, err);
    }
  }
  // A task that is still ending holds its worker and its entry until it has
  // ended: no second query may start against the customer's database meanwhile.
  if (task.joinable()) task.join();
  if (jobErr) {
    incrementFailed();
  } else {
    incrementCompleted();
  }
  removeJob(id, reg.run);
  log::printf("Job {} finished. Status: {}", id, jobErr ? "FAILED" : "COMPLETED");
}

void JobManager::heartbeatLoop(const std::string& id, const Context& ctx, Ticker& ticker) {
  while (ticker.wait(ctx)) {
    if (Error err = reporter_.heartbeat(ctx, id)) {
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

Error JobManager::runJobWithRetry(const std::shared_ptr<JobOpts>& opts, const Context& ctx, std::thread& task) {
  if (ctx.done()) return ctx.err();

  auto slot = std::make_shared<ResultSlot>();
  try {
    task = std::thread([slot, opts, ctx, runner = runner_] {
      Error err = guardTask("job task", [&] { return runner(ctx, *opts); });
      std::lock_guard lock(slot->mu);
      slot->result = std::move(err);
      slot->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return errorf("cannot start the job task: {}", e.what());
  }

  std::unique_lock lock(slot->mu);
  if (ctx.wait(lock, slot->cv, [&] { return slot->result.has_value(); }) && !ctx.done()) return *slot->result;
  // The context ended (deadline, shutdown): the task has been told to stop
  // through the same context, and the job fails with the context's reason. A
  // task that finished its work all the same (the object completed in that
  // instant) is not reported failed.
  if (slot->cv.wait_for(lock, opts_.jobEndGrace, [&] { return slot->result.has_value(); }) && !*slot->result) {
    return {};
  }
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

SubmitResult JobManager::SubmitJob(std::shared_ptr<JobOpts> opts) {
  const std::string id = opts ? opts->Job.ID : std::string();
  {
    // The identifier is reserved before the job enters the queue, so that a
    // second copy cannot slip in between the test and the push.
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      log::printf("Job {} rejected: job manager is shut down", id);
      return {SubmitOutcome::ShutDown};
    }
    if (paused_) {
      lock.unlock();
      log::printf("Job {} rejected: job manager is paused for update", id);
      return {SubmitOutcome::Paused};
    }
    if (queued_.count(id) != 0 || activeJobs_.count(id) != 0) return {SubmitOutcome::Duplicate};
    queued_.insert(id);
  }
  if (jobQueue_.tryPush(std::move(opts))) {
    log::printf("Job {} queued for processing", id);
    return {SubmitOutcome::Queued};
  }
  {
    std::unique_lock lock(mu_);
    queued_.erase(id);
  }
  if (jobQueue_.closed()) {
    log::printf("Job {} rejected: job manager is shut down", id);
    return {SubmitOutcome::ShutDown};
  }
  log::printf("Job queue full, dropping job {}", id);
  return {SubmitOutcome::QueueFull};
}

bool JobManager::IsJobActive(std::string_view id) const {
  std::shared_lock lock(mu_);
  return activeJobs_.count(std::string(id)) != 0;
}

JobMetrics JobManager::GetMetrics() const {
  std::shared_lock lock(mu_);
  return {totalStarted_, totalCompleted_, totalFailed_, static_cast<std::int64_t>(activeJobs_.size())};
}

void JobManager::removeJob(const std::string& id, std::uint64_t run) {
  std::unique_lock lock(mu_);
  auto it = activeJobs_.find(id);
  if (it == activeJobs_.end() || it->second.Run != run) return;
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
  resumed_.notify_all();
  log::print("Job manager resumed");
}

void JobManager::Shutdown() {
  if (shutDown_.exchange(true)) return;
  log::print("JobManager shutting down...");
  cancel_();
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (auto& [id, jc] : activeJobs_) {
      log::printf("Cancelling job {}", id);
      jc.CancelFunc();
    }
  }
  resumed_.notify_all();
  jobQueue_.close();
  for (auto& w : workers_) w.join();
  // Jobs left in the queue are neither run nor reported; dropping them here
  // also lets go of the manager they refer to.
  while (jobQueue_.tryPop()) {
  }
  {
    std::unique_lock lock(mu_);
    queued_.clear();
  }
  log::print("JobManager shutdown complete");
}

}  // namespace velto
