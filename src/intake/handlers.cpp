/*
 * Brings jobs from the cloud to the job manager by two paths. A new-job message carries one job,
 * which is checked for size, decoded, checked for an ID and submitted; a check-jobs message or a
 * direct poll fetches the whole list and submits its pending entries. The same job may arrive by
 * both paths, so each asks whether it is active and then heeds the Duplicate outcome of the
 * submission. Failures end in the log, because the handlers and the poll return nothing to their
 * caller.
 */
#include "intake/handlers.h"

#include <exception>
#include <memory>

#include "core/constants.h"
#include "core/json.h"
#include "core/log.h"

namespace velto {
namespace {

constexpr std::string_view pendingStatus = "PENDING";
constexpr std::size_t previewLimit = 100;

}  // namespace

Result<std::vector<Job>> getJobs(const Context& ctx, std::string_view token, cloud::ApiClient& client) {
  std::vector<Job> jobs;
  Error err = cloud::callApi(
      ctx, "GET", "/jobs", std::nullopt, token,
      [&](const json::Value& v) {
        // Decoding stops at the first bad element, and its error is returned in place of the list,
        // so the caller never sees the jobs decoded before it.
        return json::decodeArray(v, "[]lib.Job", {}, [&](const json::Value& e, const json::FieldContext& field) {
          Job job;
          if (Error err2 = jobRecord(job).decodeAt(e, field)) return err2;
          jobs.push_back(std::move(job));
          return Error();
        });
      },
      client);
  if (err) return err;
  return jobs;
}

std::string commandPreview(std::string_view command) {
  // Exactly 100 bytes stay whole; 101 bytes come out as 103, the first 100 and three dots.
  if (command.size() <= previewLimit) return std::string(command);
  return std::string(command.substr(0, previewLimit)) + "...";
}

// The topics serve the log lines only; the handlers do not compare them with a message's topic.
// The client is held by reference and must outlive this object.
JobIntake::JobIntake(const Context& ctx, std::shared_ptr<const Config> cfg, std::shared_ptr<JobManager> jobManager,
                     std::string newJobTopic, std::string checkJobsTopic, cloud::ApiClient& client)
    : ctx_(ctx),
      cfg_(std::move(cfg)),
      jobManager_(std::move(jobManager)),
      newJobTopic_(std::move(newJobTopic)),
      checkJobsTopic_(std::move(checkJobsTopic)),
      client_(client) {}

SubmitResult JobIntake::submit(Job job) {
  // Both paths submit through here, so a polled job and a pushed one are packed with the same
  // configuration and manager.
  return jobManager_->SubmitJob(std::make_shared<JobOpts>(JobOpts{cfg_, std::move(job), jobManager_}));
}

void JobIntake::checkPendingJobs() {
  log::print("Checking for pending jobs...");
  auto jobs = getJobs(ctx_, cfg_->Token, client_);
  if (!jobs) {
    // Nothing is submitted after a failed fetch, and this function does not retry it.
    log::printf("Warning: Failed to fetch pending jobs: {}", jobs.error());
    return;
  }
  int count = 0;
  for (const Job& job : *jobs) {
    if (job.Status != pendingStatus || jobManager_->IsJobActive(job.ID)) continue;
    // A job still waiting in the queue is skipped like a running one.
    if (submit(job).outcome == SubmitOutcome::Duplicate) continue;
    ++count;
  }
  if (count > 0) log::printf("Found {} new pending jobs, submitted to job queue", count);
}

void JobIntake::onNewJobMessage(const MqttMessage& msg) {
  // A fault in one message must not stop the delivery of the next.
  try {
    handleNewJob(msg);
  } catch (const std::exception& e) {
    log::printf("Recovered from panic in MQTT handler: {}", e.what());
  } catch (...) {
    log::print("Recovered from panic in MQTT handler: unknown fault");
  }
}

void JobIntake::handleNewJob(const MqttMessage& msg) {
  // Comes before the payload is logged or decoded, so an oversized message leaves only its topic
  // and size in the log.
  if (msg.payload.size() > MaxJobMessageSize) {
    log::printf("[MQTT] ERROR: Dropped job message on topic '{}': {} bytes, over the limit of {} bytes", msg.topic,
                msg.payload.size(), MaxJobMessageSize);
    return;
  }
  log::printf("[MQTT] New job message received on topic '{}'", newJobTopic_);
  log::printf("[MQTT] Message ID: {}, QoS: {}, Retained: {}, Duplicate: {}", msg.id, msg.qos, msg.retained,
              msg.duplicate);
  log::printf("[MQTT] Message payload (raw): {}", msg.payload);
  log::printf("[MQTT] Message size: {} bytes", msg.payload.size());

  auto job = DecodeJob(msg.payload);
  if (!job) {
    log::printf("[MQTT] ERROR: Failed to unmarshal job payload: {}", job.error());
    log::printf("[MQTT] Invalid payload: {}", msg.payload);
    return;
  }
  log::print("[MQTT] Successfully parsed job from message");
  log::printf("[MQTT] Job ID: {}", job->ID);
  log::printf("[MQTT] Job Status: {}", job->Status);
  if (!job->Command.empty()) log::printf("[MQTT] Job Command preview: {}", commandPreview(job->Command));

  // The ID is what the activity check and the log lines go by, so a job without one stops here.
  if (job->ID.empty()) {
    log::print("[MQTT] ERROR: Received job with empty ID, skipping");
    log::printf("[MQTT] Full payload: {}", msg.payload);
    return;
  }
  // Copied because the job is moved into submit below, while the log lines after it still need the
  // ID.
  const std::string id = job->ID;
  const auto duplicate = [&] { log::printf("[MQTT] Job {} is already being processed, skipping duplicate", id); };
  // This check alone is not enough: it does not cover a job still in the queue, which shows up
  // only as the Duplicate outcome of the submission.
  if (jobManager_->IsJobActive(id)) {
    duplicate();
    return;
  }
  log::printf("[MQTT] Submitting job {} to JobManager for processing", id);
  const SubmitResult submitted = submit(std::move(job).value());
  if (submitted) {
    log::printf("[MQTT] Job {} successfully queued for processing", id);
  } else if (submitted.outcome == SubmitOutcome::Duplicate) {
    duplicate();  // still waiting in the queue
  }
}

void JobIntake::onCheckJobsMessage(const MqttMessage&) {
  try {
    log::printf("Received check jobs message on topic {}", checkJobsTopic_);
    // The poll runs within this call, so the handler returns only when the list has been fetched
    // and gone through.
    checkPendingJobs();
  } catch (const std::exception& e) {
    log::printf("Recovered from panic in check jobs MQTT handler: {}", e.what());
  } catch (...) {
    // Reached by a thrown value that does not derive from std::exception.
    log::print("Recovered from panic in check jobs MQTT handler: unknown fault");
  }
}

}  // namespace velto
