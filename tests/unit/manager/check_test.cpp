// The checks that need no broker or database, in process against the dev
// cloud: the clock against the API's Date header, the proxy and CA settings,
// and a Pohoda folder. The whole check against every service is run through
// the program itself by the end-to-end tests.
#include "manager/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/devcloud_fixture.h"
#include "core/gotext.h"
#include "platform/env_guard.h"

namespace velto::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevCloud;

// A copy: reports are often temporaries here.
CheckResult find(const CheckReport& r, const std::string& name) {
  for (const auto& c : r.results) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no check " + name);
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevCloud::instance().reset();
    // No broker for these tests: the record names none.
    DevCloud::instance().setConfig({{"gateway", {{"workspaceId", "ws"}, {"id", "gw"}, {"name", "test"}}}});
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.unset(v);
    }
    dir_ = testing::makeTempDir("velto-check");
    fs::create_directories(dir_ / "pohoda");
    std::ofstream(dir_ / "pohoda" / "2024.mdb") << "";
    writeConfig(std::string("token: ") + DevCloud::Token);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeConfig(const std::string& token) {
    std::ofstream(dir_ / "config.yaml") << token << "\ndriver: pohoda\nconnection_url: " << (dir_ / "pohoda").string()
                                        << "\n";
  }

  CheckReport run(std::chrono::system_clock::duration clockOffset = {}) {
    CheckOptions opts;
    opts.configPaths = {(dir_ / "config.yaml").string()};
    opts.api = &api_;
    opts.openDatabase = [this](const std::string& driver, const std::string& connString) -> Error {
      opened_.push_back(driver + " " + connString);
      if (connString.find("2023") != std::string::npos) {
        // Told by its kind: the words are the installation's language.
        return Error::make("Zprostředkovatele nelze nalézt. (0x800A0E7A)", ErrorKind::ProviderNotFound);
      }
      return {};
    };
    opts.now = [clockOffset] { return std::chrono::system_clock::now() + clockOffset; };
    return runChecks(opts);
  }

  testing::EnvGuard env_;
  fs::path dir_;
  std::vector<std::string> opened_;
  cloud::ApiClient api_{cloud::ApiClientOptions{DevCloud::instance().httpOrigin()}};
};

TEST_F(CheckTest, ClockAgainstTheApisDateHeader) {
  struct Case {
    std::chrono::seconds offset;
    Verdict verdict;
    std::string detail;  // its start, {} standing for the skew
  };
  const Case cases[] = {
      {0s, Verdict::Pass, "in step with the API's clock"},
      {2min, Verdict::Pass, "{} ahead of the API's clock"},
      {-4min - 30s, Verdict::Pass, "{} behind the API's clock"},
      {-6min, Verdict::Fail, "this machine's clock is {} behind the API's (Date: "},
      {1h + 1s, Verdict::Fail, "this machine's clock is {} ahead of the API's (Date: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    const CheckResult r = find(run(c.offset), CheckClock);
    EXPECT_EQ(r.verdict, c.verdict) << r.detail;
    // The Date header counts whole seconds: the skew is known to a second.
    bool matched = false;
    for (const auto d : {-1s, 0s, 1s}) {
      const auto skew = std::chrono::abs(c.offset + d);
      matched = matched || r.detail.starts_with(fmt::format(fmt::runtime(c.detail), gotext::formatDuration(skew)));
    }
    EXPECT_TRUE(matched) << r.detail;
    EXPECT_EQ(r.fix.empty(), c.verdict == Verdict::Pass) << r.fix;
  }
}

TEST_F(CheckTest, ClockNeedsAnAnswerButNotAnAcceptedToken) {
  writeConfig("token: not-the-token");
  CheckReport report = run(10min);
  EXPECT_EQ(find(report, CheckApi).verdict, Verdict::Fail);
  EXPECT_EQ(find(report, CheckClock).verdict, Verdict::Fail);
  EXPECT_FALSE(report.passed());

  cloud::ApiClient down(cloud::ApiClientOptions{"http://127.0.0.1:1"});
  CheckOptions opts;
  opts.configPaths = {(dir_ / "config.yaml").string()};
  opts.api = &down;
  report = runChecks(opts);
  EXPECT_EQ(find(report, CheckApi).verdict, Verdict::Fail);
  EXPECT_EQ(find(report, CheckClock).verdict, Verdict::Skip);
  EXPECT_EQ(find(report, CheckClock).detail, "needs an answer from the cloud API");
}

TEST_F(CheckTest, ProxyAndCaSettingsInEffect) {
  CheckResult r = find(run(), CheckProxy);
  EXPECT_EQ(r.verdict, Verdict::Pass);
  EXPECT_EQ(r.detail, "API direct; CA: the system's trust store");

  env_.set("http_proxy", "http://user:pr0xy-secret@proxy.example:3128");
  env_.set("NO_PROXY", "example.org");
  env_.set("SSL_CERT_FILE", (dir_ / "missing.pem").string());
  r = find(run(), CheckProxy);
  EXPECT_EQ(r.verdict, Verdict::Fail);
  EXPECT_EQ(r.detail, "API through http://user:***@proxy.example:3128 (http_proxy); CA file " +
                          (dir_ / "missing.pem").string() + " (SSL_CERT_FILE); SSL_CERT_FILE names " +
                          (dir_ / "missing.pem").string() + ", which cannot be read");
  EXPECT_FALSE(r.fix.empty());

  env_.set("NO_PROXY", "127.0.0.1");
  env_.set("SSL_CERT_FILE", DevCloud::instance().caFile());
  env_.set("SSL_CERT_DIR", dir_.string());
  r = find(run(), CheckProxy);
  EXPECT_EQ(r.verdict, Verdict::Pass);
  EXPECT_EQ(r.detail, "API direct (NO_PROXY exempts the host); CA file " + DevCloud::instance().caFile() +
                          " (SSL_CERT_FILE); CA folder " + dir_.string() + " (SSL_CERT_DIR)");
}

TEST_F(CheckTest, PohodaFolderAndTheChecksThatNeedTheRecord) {
  const CheckReport report = run();
  EXPECT_EQ(find(report, CheckConfiguration).verdict, Verdict::Pass);
  EXPECT_EQ(find(report, CheckApi).verdict, Verdict::Pass);
  const CheckResult broker = find(report, CheckBroker);
  EXPECT_EQ(broker.verdict, Verdict::Fail);
  EXPECT_EQ(broker.detail, "the cloud's gateway record names no broker");
  const CheckResult db = find(report, CheckDatabase);
  EXPECT_EQ(db.verdict, Verdict::Pass) << db.detail;
  const std::string folder = (dir_ / "pohoda").string();
  EXPECT_EQ(db.detail, "folder " + folder + ": opened each of its 1 Access file(s) with the provider");
  // Opened the way a job opens it: the provider's connection string for that file.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_NE(opened_[0].find("adodb Provider="), std::string::npos) << opened_[0];
  EXPECT_NE(opened_[0].find("2024.mdb"), std::string::npos) << opened_[0];

  // One that the provider cannot open fails the check, named with its error;
  // other files are not Access files.
  std::ofstream(dir_ / "pohoda" / "2023.accdb") << "";
  std::ofstream(dir_ / "pohoda" / "notes.txt") << "";
  const CheckResult bad = find(run(), CheckDatabase);
  EXPECT_EQ(bad.verdict, Verdict::Fail);
  EXPECT_EQ(bad.detail, "folder " + folder +
                            ": 1 of 2 Access file(s) cannot be opened; 2023.accdb: Zprostředkovatele nelze nalézt. (0x800A0E7A)");
  EXPECT_NE(bad.fix.find("Access Database Engine"), std::string::npos) << bad.fix;

  for (const char* f : {"2023.accdb", "2024.mdb"}) fs::remove(dir_ / "pohoda" / f);
  const CheckResult none = find(run(), CheckDatabase);
  EXPECT_EQ(none.verdict, Verdict::Fail);
  EXPECT_EQ(none.detail, "folder " + folder + " holds no Access file (.mdb, .accdb)");

  std::ofstream(dir_ / "config.yaml") << "token: t\ndriver: pohoda\nconnection_url: " << (dir_ / "nowhere").string()
                                      << "\n";
  EXPECT_EQ(find(run(), CheckDatabase).verdict, Verdict::Fail);
}

TEST_F(CheckTest, AConfigurationThatCannotBeReadIsNotCalledMissing) {
  fs::remove(dir_ / "config.yaml");
  fs::create_directories(dir_ / "config.yaml");
  const CheckResult r = find(run(), CheckConfiguration);
  EXPECT_EQ(r.verdict, Verdict::Fail);
  EXPECT_EQ(r.detail, (dir_ / "config.yaml").string() + " is not a regular file");
  EXPECT_EQ(r.fix, "config.yaml must be a file velto-etl can open: not a folder, and not held open by another program");
}

TEST(Redaction, EveryOccurrenceOfEachSecret) {
  EXPECT_EQ(redactSecrets("a tok3n b tok3ntok3n", {"tok3n"}), "a *** b ******");
  EXPECT_EQ(redactSecrets("x=ab", {"ab", ""}), "x=ab");  // too short to be told from ordinary text
  EXPECT_EQ(redactSecrets("p4ss and s3cret", {"p4ss", "s3cret"}), "*** and ***");
}

}  // namespace
}  // namespace velto::manager
