/*
 * Turns a moment in time into a small map of texts and sends it by one shared path. Each updateJob
 * variant reads the clock, has the matching builder fill the map and passes it to updateJob, which
 * encodes and sends it. Nothing is kept between calls, so the order of reports is up to the
 * caller.
 */
#include "cloud/job_status.h"

#include "core/gotext.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace velto::cloud {

JobReport startedReport(std::chrono::system_clock::time_point now) {
  return {{"startedAt", gotext::formatUTC(now)}, {"status", "RUNNING"}, {"statusReason", ""}};
}

JobReport completedReport(std::chrono::system_clock::time_point now) {
  return {{"status", "COMPLETED"}, {"statusReason", ""}, {"stoppedAt", gotext::formatUTC(now)}};
}

JobReport failedReport(std::chrono::system_clock::time_point now, std::string_view reason) {
  std::string cleaned;
  cleaned.reserve(reason.size());
  // Works byte by byte: "near `id`" becomes "near id", and a reason of backticks alone ends up
  // empty.
  for (const char c : reason) {
    if (c != '`') cleaned.push_back(c);
  }
  return {{"status", "FAILED"}, {"statusReason", std::move(cleaned)}, {"stoppedAt", gotext::formatUTC(now)}};
}

JobReport heartbeatReport(std::chrono::system_clock::time_point now) {
  // Carries no status key, unlike the other reports.
  return {{"heartbeat", gotext::formatUTC(now)}};
}

Error updateJob(const Context& ctx, std::string_view token, std::string_view jobID, const JobReport& report,
                ApiClient& client) {
  // Encoded once, so the logged text is exactly what is sent; the token travels separately and
  // stays out of this log line.
  const std::string payload = json::encodeStringMap(report);
  log::printf("Updating job with payload: {}", payload);
  // Unescaped, an ID holding a slash would change the path.
  return callApi(ctx, "PUT", "/jobs/" + escapePathSegment(jobID), payload, token, {}, client);
}

Error updateJobStarted(const Context& ctx, std::string_view token, std::string_view jobID, ApiClient& client) {
  return updateJob(ctx, token, jobID, startedReport(std::chrono::system_clock::now()), client);
}

Error updateJobCompleted(const Context& ctx, std::string_view token, std::string_view jobID, ApiClient& client) {
  return updateJob(ctx, token, jobID, completedReport(std::chrono::system_clock::now()), client);
}

Error updateJobFailed(const Context& ctx, std::string_view token, std::string_view jobID, std::string_view reason,
                      ApiClient& client) {
  // stoppedAt is the moment of this call, so reporting late also moves the recorded stop time.
  return updateJob(ctx, token, jobID, failedReport(std::chrono::system_clock::now(), reason), client);
}

Error updateJobHeartbeat(const Context& ctx, std::string_view token, std::string_view jobID, ApiClient& client) {
  return updateJob(ctx, token, jobID, heartbeatReport(std::chrono::system_clock::now()), client);
}

}  // namespace velto::cloud
