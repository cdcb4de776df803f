// Job status reports: running, heartbeat, completed and failed, each a flat
// JSON object of texts sent with PUT /jobs/<id>.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/api.h"
#include "core/context.h"
#include "core/error.h"

namespace velto::cloud {

using JobReport = std::map<std::string, std::string>;

// The report documents for a given moment (sent as UTC, whole seconds, Z).
JobReport startedReport(std::chrono::system_clock::time_point now);
JobReport completedReport(std::chrono::system_clock::time_point now);
// Backticks are removed from the reason; everything else is kept.
JobReport failedReport(std::chrono::system_clock::time_point now, std::string_view reason);
JobReport heartbeatReport(std::chrono::system_clock::time_point now);

// Logs the payload and sends it; only a 200 answer succeeds. The request
// ends when ctx does.
Error updateJob(const Context& ctx, std::string_view token, std::string_view jobID, const JobReport& report,
                ApiClient& client = sharedApiClient());
Error updateJobStarted(const Context& ctx, std::string_view token, std::string_view jobID,
                       ApiClient& client = sharedApiClient());
Error updateJobCompleted(const Context& ctx, std::string_view token, std::string_view jobID,
                         ApiClient& client = sharedApiClient());
Error updateJobFailed(const Context& ctx, std::string_view token, std::string_view jobID, std::string_view reason,
                      ApiClient& client = sharedApiClient());
Error updateJobHeartbeat(const Context& ctx, std::string_view token, std::string_view jobID,
                         ApiClient& client = sharedApiClient());

// What the job manager reports through, so that tests can record instead.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Error started(const Context& ctx, std::string_view jobID) = 0;
  virtual Error heartbeat(const Context& ctx, std::string_view jobID) = 0;
  virtual Error completed(const Context& ctx, std::string_view jobID) = 0;
  virtual Error failed(const Context& ctx, std::string_view jobID, std::string_view reason) = 0;
};

// Sends the reports to the cloud API with the gateway's token.
class ApiStatusReporter final : public StatusReporter {
 public:
  explicit ApiStatusReporter(std::string token, ApiClient& client = sharedApiClient())
      : token_(std::move(token)), client_(client) {}

  Error started(const Context& ctx, std::string_view jobID) override {
    return updateJobStarted(ctx, token_, jobID, client_);
  }
  Error heartbeat(const Context& ctx, std::string_view jobID) override {
    return updateJobHeartbeat(ctx, token_, jobID, client_);
  }
  Error completed(const Context& ctx, std::string_view jobID) override {
    return updateJobCompleted(ctx, token_, jobID, client_);
  }
  Error failed(const Context& ctx, std::string_view jobID, std::string_view reason) override {
    return updateJobFailed(ctx, token_, jobID, reason, client_);
  }

 private:
  std::string token_;
  ApiClient& client_;
};

}  // namespace velto::cloud
