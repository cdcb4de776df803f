/*
 * Checks the job reports at three levels: the encoded documents for a fixed time, the bytes and
 * log lines of each update call, and a reporter used through its interface. The fixture points an
 * API client at the shared dev cloud over HTTPS and resets that server before each test, so
 * recorded requests and reports can be counted from zero. Expected bodies are compared as text,
 * which pins key order and escaping as well as values.
 */
#include "cloud/job_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cloud/devcloud_fixture.h"
#include "core/json_writer.h"

namespace velto::cloud {
namespace {

using Json = nlohmann::json;
using testing::DevCloud;
using testing::LogCapture;
using testing::ScopedEnv;

constexpr const char* Token = DevCloud::Token;

// A database message quoting names in backticks, with characters that the
// encoder must escape and a byte that is not UTF-8.
const std::string nastyReason = "Error 1054: Unknown column `total` in 'field list' <b>&</b>\n\t\"q\" \xff \xe2\x80\xa8 end";
const std::string nastyReasonJSON =
    R"(Error 1054: Unknown column total in 'field list' \u003cb\u003e\u0026\u003c/b\u003e\n\t\"q\" \ufffd \u2028 end)";

// The 900 milliseconds show that stamps are cut to whole seconds: rounding would give midnight on
// the 19th instead of 23:59:59Z.
std::chrono::system_clock::time_point lateEvening() {
  using namespace std::chrono;
  // 23:59:59.9 UTC on 18 December 2025: already the 19th east of UTC.
  return sys_days{year{2025} / 12 / 18} + hours{23} + minutes{59} + seconds{59} + milliseconds{900};
}

TEST(JobReports, Documents) {
  // The local zone must not matter.
  struct RestoreZone {
    ~RestoreZone() { tzset(); }
  } restore;  // destroyed last, once tz has put TZ back
  // Tokyo is nine hours ahead, so local formatting would show 08:59:59 on the 19th and fail on
  // both date and hour.
  ScopedEnv tz("TZ", "Asia/Tokyo");
  tzset();
  const auto t = lateEvening();
  EXPECT_EQ(json::encodeStringMap(startedReport(t)),
            R"({"startedAt":"2025-12-18T23:59:59Z","status":"RUNNING","statusReason":""})");
  EXPECT_EQ(json::encodeStringMap(completedReport(t)),
            R"({"status":"COMPLETED","statusReason":"","stoppedAt":"2025-12-18T23:59:59Z"})");
  EXPECT_EQ(json::encodeStringMap(heartbeatReport(t)), R"({"heartbeat":"2025-12-18T23:59:59Z"})");
  EXPECT_EQ(json::encodeStringMap(failedReport(t, nastyReason)),
            R"({"status":"FAILED","statusReason":")" + nastyReasonJSON + R"(","stoppedAt":"2025-12-18T23:59:59Z"})");
  // A reason made only of backticks becomes empty, but the key stays; at() would throw if it were
  // missing.
  EXPECT_EQ(failedReport(t, "```").at("statusReason"), "");
}

class JobStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud().reset();
    // The variable is put back when SetUp returns, so the CA file has to be picked up while the
    // client is being constructed.
    ScopedEnv file("SSL_CERT_FILE", cloud().caFile().c_str());
    client_ = std::make_unique<ApiClient>(ApiClientOptions{cloud().httpsOrigin()});
  }
  static DevCloud& cloud() { return DevCloud::instance(); }
  ApiClient& client() { return *client_; }

 private:
  std::unique_ptr<ApiClient> client_;
};

TEST_F(JobStatus, EachReportGoesOutByteForByte) {
  struct Case {
    std::string name;
    std::function<Error(ApiClient&)> send;
    std::string before;  // the body up to its time stamp
    std::string after;   // and after it
  };
  const std::vector<Case> cases = {
      {"started", [](ApiClient& c) { return updateJobStarted(Context(), Token, "job-1", c); }, R"({"startedAt":")",
       R"(","status":"RUNNING","statusReason":""})"},
      {"heartbeat", [](ApiClient& c) { return updateJobHeartbeat(Context(), Token, "job-1", c); }, R"({"heartbeat":")", R"("})"},
      {"completed", [](ApiClient& c) { return updateJobCompleted(Context(), Token, "job-1", c); },
       R"({"status":"COMPLETED","statusReason":"","stoppedAt":")", R"("})"},
      {"failed", [](ApiClient& c) { return updateJobFailed(Context(), Token, "job-1", nastyReason, c); },
       R"({"status":"FAILED","statusReason":")" + nastyReasonJSON + R"(","stoppedAt":")", R"("})"},
  };
  const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no recorded requests, so the single entry expected below is its own.
    cloud().reset();
    LogCapture logs;
    const std::time_t before = std::time(nullptr);
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(c.send(client()));
    const std::time_t after = std::time(nullptr);

    const Json reqs = cloud().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "PUT");
    EXPECT_EQ(reqs[0]["path"], "/jobs/job-1");
    const std::string body = cloud().body(reqs[0]["seq"].get<long long>());
    ASSERT_TRUE(body.starts_with(c.before) && body.ends_with(c.after)) << body;
    // Cuts out what lies between the fixed parts. For the heartbeat, a 36-byte body less a 14-byte
    // prefix and a 2-byte suffix leaves the 20-character stamp.
    const std::string ts = body.substr(c.before.size(), body.size() - c.before.size() - c.after.size());
    ASSERT_TRUE(std::regex_match(ts, stamp)) << ts;
    std::tm tm{};
    strptime(ts.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm reads the fields as UTC; mktime would shift them by the local zone. Both bounds are
    // whole seconds like the stamp, so equality must be allowed.
    const std::time_t sent = timegm(&tm);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);

    // Comparing the whole list also fails on extra or reordered lines, and shows that the logged
    // payload equals the bytes the server received.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "Updating job with payload: " + body,
                                "API response 200 200 OK for PUT " + cloud().httpsOrigin() + "/jobs/job-1"}));
  }
}

TEST_F(JobStatus, OnlyA200Counts) {
  // 204 is a success code in HTTP, yet it counts as an error here. With no error document to show,
  // the message ends in an empty map[].
  cloud().addFault({{"method", "PUT"}, {"path", "/jobs/*"}, {"status", 204}, {"times", 1}});
  EXPECT_EQ(updateJobHeartbeat(Context(), Token, "job-1", client()).message(), "unexpected status code: 204, with error map[]");
  cloud().addFault({{"method", "PUT"}, {"path", "/jobs/*"}, {"status", 500}, {"json", {{"error", "db down"}}}});
  EXPECT_EQ(updateJobCompleted(Context(), Token, "job-1", client()).message(),
            "unexpected status code: 500, with error map[error:db down]");
}

TEST_F(JobStatus, JobIdentifierStaysOneSegment) {
  ASSERT_FALSE(updateJobStarted(Context(), Token, "a/b?c", client()));
  // Left unescaped, ".." would be a dot segment, and URL normalisation could drop it together with
  // "jobs". The reports below show that the server decodes both identifiers back unchanged.
  ASSERT_FALSE(updateJobStarted(Context(), Token, "..", client()));
  const Json reqs = cloud().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/jobs/a%2Fb%3Fc");
  EXPECT_EQ(reqs[1]["path"], "/jobs/%2E%2E");
  const Json reports = cloud().reports();
  EXPECT_EQ(reports[0]["jobId"], "a/b?c");
  EXPECT_EQ(reports[1]["jobId"], "..");
}

TEST_F(JobStatus, ReporterSendsTheWholeLifeOfAJob) {
  ApiStatusReporter api(Token, client());
  // The calls go through the base interface, so the overrides are what is tested.
  StatusReporter& reporter = api;
  cloud().setConfig({{"jobs", Json::array({{{"id", "job-7"}, {"status", "PENDING"}}})}});
  ASSERT_FALSE(reporter.started(Context(), "job-7"));
  ASSERT_FALSE(reporter.heartbeat(Context(), "job-7"));
  ASSERT_FALSE(reporter.failed(Context(), "job-7", "query `x` failed"));
  ASSERT_FALSE(reporter.completed(Context(), "job-8"));

  const Json reports = cloud().reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0]["report"]["status"], "RUNNING");
  // A heartbeat carries no status, so it cannot overwrite the job's state with one.
  EXPECT_FALSE(reports[1]["report"].contains("status"));
  EXPECT_TRUE(reports[1]["report"].contains("heartbeat"));
  EXPECT_EQ(reports[2]["report"]["statusReason"], "query x failed");
  EXPECT_EQ(reports[3]["jobId"], "job-8");
  EXPECT_EQ(reports[3]["report"]["status"], "COMPLETED");

  // The token belongs to the reporter, not the client: the same client is refused once it is used
  // with another token.
  ApiStatusReporter wrongToken("other", client());
  EXPECT_EQ(wrongToken.started(Context(), "job-7").message(), "unexpected status code: 401, with error map[error:unauthorized]");
}

}  // namespace
}  // namespace velto::cloud
