// Job status reports: running, heartbeat, completed and failed, each a flat
// JSON object of texts sent with PUT /jobs/<id>.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/api.h"
#include "core/error.h"

namespace velto::cloud {

using JobReport = std::map<std::string, std::string>;

// The report documents for a given moment (sent as UTC, whole seconds, Z).
JobReport startedReport(std::chrono::system_clock::time_point now);
JobReport completedReport(std::chrono::system_clock::time_point now);
// Backticks are removed from the reason; everything else is kept.
JobReport failedReport(std::chrono::system_clock::time_point now, std::string_view reason);
JobReport heartbeatReport(std::chrono::system_clock::time_point now);

// Logs the payload and sends it; only a 200 answer succeeds.
Error updateJob(std::string_view token, std::string_view jobID, const JobReport& report,
                ApiClient& client = sharedApiClient());
Error updateJobStarted(std::string_view token, std::string_view jobID, ApiClient& client = sharedApiClient());
Error updateJobCompleted(std::string_view token, std::string_view jobID, ApiClient& client = sharedApiClient());
Error updateJobFailed(std::string_view token, std::string_view jobID, std::string_view reason,
                      ApiClient& client = sharedApiClient());
Error updateJobHeartbeat(std::string_view token, std::string_view jobID, ApiClient& client = sharedApiClient());

// What the job manager reports through, so that tests can record instead.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Error started(std::string_view jobID) = 0;
  virtual Error heartbeat(std::string_view jobID) = 0;
  virtual Error completed(std::string_view jobID) = 0;
  virtual Error failed(std::string_view jobID, std::string_view reason) = 0;
};

// Sends the reports to the cloud API with the gateway's token.
class ApiStatusReporter final : public StatusReporter {
 public:
  explicit ApiStatusReporter(std::string token, ApiClient& client = sharedApiClient())
      : token_(std::move(token)), client_(client) {}

  Error started(std::string_view jobID) override { return updateJobStarted(token_, jobID, client_); }
  Error heartbeat(std::string_view jobID) override { return updateJobHeartbeat(token_, jobID, client_); }
  Error completed(std::string_view jobID) override { return updateJobCompleted(token_, jobID, client_); }
  Error failed(std::string_view jobID, std::string_view reason) override {
    return updateJobFailed(token_, jobID, reason, client_);
  }

 private:
  std::string token_;
  ApiClient& client_;
};

}  // namespace velto::cloud
