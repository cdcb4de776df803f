/*
 * Checks how JobDispatcher parses a job's command, picks the runner registered for its type and
 * hands back the runner's result. Parse failures get a prefix and reach no runner, while a
 * runner's own error passes through unchanged. The fixture collects the log lines, so the tests
 * can also check what is logged and in which order.
 */
#include "jobs/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"

namespace velto {
namespace {

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Cuts the 20-character prefix and the final newline: a line of 26 characters keeps 26 - 21 =
    // 5.
    log::setSink([this](std::string_view l) { lines.emplace_back(l.substr(20, l.size() - 21)); });
  }
  // The sink writes to lines through this, so it must be removed before the fixture's members are
  // destroyed.
  ~DispatchTest() override { log::setSink({}); }
  JobOpts opts(std::string command) {
    return JobOpts{std::make_shared<const Config>(), Job{"job-1", std::move(command), "PENDING", "", ""}, nullptr};
  }
  std::vector<std::string> lines;
};

TEST_F(DispatchTest, ParseFailuresAreWrappedAndRunNothing) {
  JobDispatcher d;
  int calls = 0;
  d.registerRunner("EXTRACT", [&](const Context&, const JobOpts&, const JobCommand&) { ++calls; return Error(); });
  struct Case {
    const char* command;
    const char* reason;
  };
  const Case cases[] = {
      {"not json", "failed to parse job command: invalid JSON command format: invalid character 'o' in literal null (expecting 'u')"},
      {R"({"type":"extract"})", "failed to parse job command: unsupported command type: extract"},
      {R"({"type":"DELETE"})", "failed to parse job command: unsupported command type: DELETE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.runJob(Context(), opts(c.command)).message(), c.reason) << c.command;
  }
  EXPECT_EQ(calls, 0);
  // The "Processing job" line is written only once the command has parsed.
  EXPECT_TRUE(lines.empty());
}

TEST_F(DispatchTest, CallsTheRunnerOfTheKindAndPassesItsErrorThrough) {
  JobDispatcher d;
  std::string seen;
  d.registerRunner("EXTRACT", [&](const Context&, const JobOpts& o, const JobCommand& c) {
    seen = o.Job.ID + " " + c.Type + " " + c.Payload;
    return Error::make("SQL execution error: x");
  });
  d.registerRunner("UPDATE_GATEWAY", [&](const Context&, const JobOpts&, const JobCommand&) { return Error(); });

  Error err = d.runJob(Context(), opts(R"( {"type":"EXTRACT","payload":{"subType":"SQL"}} )"));
  EXPECT_EQ(err.message(), "SQL execution error: x");  // not wrapped
  EXPECT_EQ(seen, R"(job-1 EXTRACT {"subType":"SQL"})");
  EXPECT_FALSE(d.runJob(Context(), opts(R"({"type":"UPDATE_GATEWAY"})")));
  // UPDATE_GATEWAY logs a second line of its own; EXTRACT does not.
  const std::vector<std::string> want = {
      "Processing job job-1 with type: EXTRACT",
      "Processing job job-1 with type: UPDATE_GATEWAY",
      "Processing UPDATE_GATEWAY job job-1",
  };
  EXPECT_EQ(lines, want);
}

// A valid type with no registered runner yields an error, not a silent success.
TEST_F(DispatchTest, KindWithoutRunnerFailsWithAClearReason) {
  JobDispatcher d;
  EXPECT_EQ(d.runJob(Context(), opts(R"({"type":"UPDATE_GATEWAY"})")).message(),
            "UPDATE_GATEWAY jobs are not supported by this build of the agent");
}

}  // namespace
}  // namespace velto
