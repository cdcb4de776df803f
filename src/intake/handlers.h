// Job intake: the pending-job poll and the two MQTT message handlers. All
// three end in the job manager's SubmitJob.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "config/config.h"
#include "core/error.h"
#include "intake/mqtt_message.h"
#include "jobs/command.h"
#include "jobs/job_manager.h"

namespace velto {

// GET /jobs: the gateway's job list, in the cloud's order ([] or null: none).
Result<std::vector<Job>> getJobs(const Context& ctx, std::string_view token,
                                 cloud::ApiClient& client = cloud::sharedApiClient());

class JobIntake {
 public:
  // Bound to one run's context, configuration, job manager and topics. The
  // poll's request ends with ctx.
  JobIntake(const Context& ctx, std::shared_ptr<const Config> cfg, std::shared_ptr<JobManager> jobManager,
            std::string newJobTopic, std::string checkJobsTopic, cloud::ApiClient& client = cloud::sharedApiClient());

  // Submits every job the cloud lists as "PENDING" that is not already
  // active or queued.
  void checkPendingJobs();
  // A message on the new-job topic: one job as JSON.
  void onNewJobMessage(const MqttMessage& msg);
  // A message on the check-jobs topic: poll now, whatever the payload.
  void onCheckJobsMessage(const MqttMessage& msg);

 private:
  void handleNewJob(const MqttMessage& msg);
  SubmitResult submit(Job job);

  const Context ctx_;
  const std::shared_ptr<const Config> cfg_;
  const std::shared_ptr<JobManager> jobManager_;
  const std::string newJobTopic_;
  const std::string checkJobsTopic_;
  cloud::ApiClient& client_;
};

// The command as the new-job log shows it: whole up to 100 bytes, else the
// first 100 bytes and "...".
std::string commandPreview(std::string_view command);

}  // namespace velto
