#include "manager/report.h"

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

}  // namespace
}  // namespace velto::manager
