#include "manager/report.h"

#include "manager/check_identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velto::manager {
namespace {

CheckReport sample() {
  CheckReport r;
  r.configPath = "/opt/velto-etl/config.yaml";
  r.results = {
      {"configuration", Verdict::Pass, "/opt/velto-etl/config.yaml: driver mysql", ""},
      {"cloud API", Verdict::Fail, "https://api refused the token: <401>", "copy the token \"again\""},
      {"broker", Verdict::Skip, "needs the gateway's broker settings", ""},
  };
  return r;
}

TEST(Report, TextHasOneAlignedLinePerCheckAndTheFixUnderAFailure) {
  EXPECT_EQ(formatText(sample()),
            "PASS  configuration  /opt/velto-etl/config.yaml: driver mysql\n"
            "FAIL  cloud API      https://api refused the token: <401>\n"
            "                     fix: copy the token \"again\"\n"
            "SKIP  broker         needs the gateway's broker settings\n"
            "1 failed, 1 skipped: try the fixes above, then run the check again.\n");
  CheckReport ok;
  ok.results = {{"clock", Verdict::Pass, "in step", ""}};
  EXPECT_EQ(formatText(ok), "PASS  clock  in step\nAll checks passed.\n");
}

TEST(Report, JsonCarriesTheSameResults) {
  const std::string text = formatJson(sample());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["passed"], false);
  EXPECT_EQ(doc["config"], "/opt/velto-etl/config.yaml");
  ASSERT_EQ(doc["checks"].size(), 3u);
  EXPECT_EQ(doc["checks"][1], (nlohmann::json{{"name", "cloud API"},
                                              {"verdict", "fail"},
                                              {"detail", "https://api refused the token: <401>"},
                                              {"fix", "copy the token \"again\""}}));
  EXPECT_FALSE(doc["checks"][0].contains("fix"));
  EXPECT_EQ(doc["checks"][2]["verdict"], "skip");
  // Written as the agent writes JSON: < and > escaped.
  EXPECT_NE(text.find("\\u003c401\\u003e"), std::string::npos) << text;
}

TEST(Report, JsonReadsBackAndTheAccountLeadsTheText) {
  CheckReport r = sample();
  r.account = "velto-etl, the service's account";
  auto back = parseJson(formatJson(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->configPath, r.configPath);
  EXPECT_EQ(back->account, r.account);
  ASSERT_EQ(back->results.size(), r.results.size());
  for (std::size_t i = 0; i < r.results.size(); ++i) {
    EXPECT_EQ(back->results[i].name, r.results[i].name);
    EXPECT_EQ(back->results[i].verdict, r.results[i].verdict);
    EXPECT_EQ(back->results[i].detail, r.results[i].detail);
    EXPECT_EQ(back->results[i].fix, r.results[i].fix);
  }
  EXPECT_EQ(formatText(r).substr(0, 52), "Checks ran as velto-etl, the service's account.\nPASS");

  for (const char* bad : {"", "{}", "{\"checks\": [{\"name\": \"x\", \"verdict\": \"maybe\"}]}", "Failed to start"}) {
    EXPECT_FALSE(parseJson(bad).ok()) << bad;
  }
}

// Where the checks ran, as the report says it, for each way running them as
// the service can go.
TEST(Report, TheAccountThatRanTheChecks) {
  using O = ServiceRun::Outcome;
  CheckReport theirs = sample();
  const std::string theirJson = formatJson(theirs);
  struct Case {
    ServiceRun run;
    bool ranHere;
    std::string account;
  } cases[] = {
      {{O::Ran, "velto-etl", theirJson, ""}, false,
       "velto-etl, the service's account, with the service's environment"},
      {{O::NoService, "", "", ""}, true, "admin: no service is installed to run them as"},
#ifdef _WIN32
      {{O::NotAllowed, "LocalSystem", "", ""}, true,
       "admin, not the service's account LocalSystem: to check as the service, run velto-etl check from an elevated "
       "prompt"},
#else
      {{O::NotAllowed, "admin", "", ""}, true,
       "admin, the service's account, but with this session's environment: to check with the service's, run it as "
       "root (sudo velto-etl check)"},
      {{O::NotAllowed, "velto-etl", "", ""}, true,
       "admin, not the service's account velto-etl: to check as the service, run it as root (sudo velto-etl check)"},
#endif
      {{O::Failed, "velto-etl", "", "systemd-run ended with exit status 1"}, true,
       "admin, not the service's account velto-etl, which could not run them (systemd-run ended with exit status 1)"},
      {{O::Ran, "velto-etl", "Failed to start transient service unit", ""}, true,
       "admin, not the service's account velto-etl, whose run gave no report (the check's report cannot be read: "
       "invalid character 'F' looking for beginning of value)"},
  };
  for (const auto& c : cases) {
    bool here = false;
    const CheckReport got = checksAsService(c.run, "admin", [&] {
      here = true;
      CheckReport mine;
      mine.results = {{"clock", Verdict::Pass, "mine", ""}};
      return mine;
    });
    EXPECT_EQ(here, c.ranHere) << c.account;
    EXPECT_EQ(got.account, c.account);
    EXPECT_EQ(got.results.size(), c.ranHere ? 1u : theirs.results.size()) << c.account;
  }
}

}  // namespace
}  // namespace velto::manager
