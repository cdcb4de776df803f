/*
 * Runs gatherStatus over a temporary folder and an in-memory service manager, and checks the
 * wording of the report it returns. The fixture's options() sets what the report draws on: the
 * paths of the configuration, log and data folder, a fixed clock, and a connect function that
 * hands out a OneService. The options carry only paths, so a test writes its files first and calls
 * gatherStatus afterwards. The last test does without the fixture and calls lastLines on files of
 * its own.
 */
#include "manager/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/devcloud_fixture.h"
#include "core/build_info.h"

namespace velto::manager {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;

// A service manager that knows one service in one state.
class OneService final : public svc::ServiceManager {
 public:
  OneService(std::string name, std::uint32_t state) : name_(std::move(name)), state_(state) {}
  Result<std::unique_ptr<svc::ServiceHandle>> openService(const std::string& name) override {
    // The name must match exactly. For any other name the NotFound error is what the report words
    // as "not installed".
    if (name != name_) return Error::make("Unit " + name + ".service not found.", ErrorKind::NotFound);
    // Handle keeps its own copy of the state, so it stays usable after the manager that opened it
    // is gone.
    struct Handle final : svc::ServiceHandle {
      std::uint32_t state;
      explicit Handle(std::uint32_t s) : state(s) {}
      Result<std::uint32_t> queryState() override { return state; }
      // Stopping and starting answer with an error: this service can only be queried.
      Error stop() override { return Error::make("not here"); }
      Error start() override { return Error::make("not here"); }
    };
    // Names the interface pointer, so that Result receives the type it holds and need not convert
    // from unique_ptr<Handle>.
    return std::unique_ptr<svc::ServiceHandle>(std::make_unique<Handle>(state_));
  }

 private:
  std::string name_;
  // The state code copied into every handle, such as svc::StateRunning.
  std::uint32_t state_;
};

// Each test gets a folder of its own, so files written by one cannot show up in the report of
// another.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir("velto-status"); }
  void TearDown() override { fs::remove_all(dir_); }

  // service and state describe the one service that exists, not the one the report asks for. That
  // name comes from the configuration, the registrations or the default, so passing a different
  // one here gives the "not installed" row.
  StatusOptions options(const std::string& service, std::uint32_t state) {
    StatusOptions o;
    // A single candidate path, so removing config.yaml leaves no configuration at all.
    o.configPaths = {(dir_ / "config.yaml").string()};
    o.logPath = (dir_ / "service.log").string();
    o.logLines = 3;
    // The folder is not created here. Without it the report says that no update is recorded and
    // that there were no starts, and shows no error.
    o.dataDir = (dir_ / "data").string();
    // A fixed clock keeps the rows that depend on time the same on each run: an update begun at
    // 09:30:00 is 40 minutes old.
    o.now = [] { return Instant::parse("2026-12-15T10:10:00Z").value(); };
    // Captures by value, because the returned options are used after this call's parameters have
    // ended.
    o.connect = [service, state]() -> Result<std::unique_ptr<svc::ServiceManager>> {
      return std::unique_ptr<svc::ServiceManager>(std::make_unique<OneService>(service, state));
    };
    return o;
  }

  fs::path dir_;
};

TEST_F(StatusTest, ServiceVersionAndTheEndOfTheLog) {
  // The temporary stream closes at the end of the statement, so the file is complete before
  // gatherStatus reads it. The service_name Shop has to reach the service manager as
  // VeltoETL-Shop.
  std::ofstream(dir_ / "config.yaml") << "token: s3cret-token\ndriver: pohoda\nconnection_url: x\n"
                                         "service_name: Shop\nlog_to_file: true\n";
  std::ofstream(dir_ / "service.log") << "line 1\nline 2\nline 3 with s3cret-token\nline 4\n";
  const StatusReport r = gatherStatus(options("VeltoETL-Shop", svc::StateRunning));
  EXPECT_TRUE(r.running);
  // Compares the whole text, so a change of wording, row order or column width shows here. The
  // version, build time and paths are formatted in because they differ between builds and runs.
  EXPECT_EQ(r.text, fmt::format("service   VeltoETL-Shop: running\n"
                                "version   {} (built {})\n"
                                "config    {}\n"
                                "update    none recorded\n"
                                "starts    none in the last 5m0s\n"
                                "rollback  none due: no update recorded\n"
                                "log       last 3 lines of {}:\n"
                                "  line 2\n"
                                "  line 3 with ***\n"
                                "  line 4\n",
                                build::Version, build::BuildTime, (dir_ / "config.yaml").string(),
                                (dir_ / "service.log").string()));
}

TEST_F(StatusTest, StoppedNotInstalledAndNoConfiguration) {
  // With no service_name the name falls back to VeltoETL-Gateway, and with no log_to_file the log
  // row names standard error and quotes no lines.
  std::ofstream(dir_ / "config.yaml") << "driver: pohoda\nconnection_url: x\n";
  StatusReport r = gatherStatus(options("VeltoETL-Gateway", svc::StateStopped));
  EXPECT_FALSE(r.running);
  EXPECT_TRUE(r.text.starts_with("service   VeltoETL-Gateway: stopped\n")) << r.text;
  EXPECT_NE(r.text.find("log       to standard error"), std::string::npos) << r.text;

  // The manager now knows only VeltoETL-Other while the configuration still leads to
  // VeltoETL-Gateway. The lookup fails, so running is false although the state passed in is
  // StateRunning.
  r = gatherStatus(options("VeltoETL-Other", svc::StateRunning));
  EXPECT_FALSE(r.running);
  EXPECT_TRUE(r.text.starts_with("service   VeltoETL-Gateway: not installed (velto-etl install registers it)\n"))
      << r.text;

  // Without a configuration the default name is asked for.
  fs::remove(dir_ / "config.yaml");
  r = gatherStatus(options("VeltoETL-Gateway", svc::StateStartPending));
  EXPECT_TRUE(r.text.starts_with("service   VeltoETL-Gateway: starting\n")) << r.text;
  // Stops at the bracket, as the path after it changes with the temporary folder.
  EXPECT_NE(r.text.find("config    config file not found in any of the following paths: ["), std::string::npos)
      << r.text;
}

// A configuration that loads decides the name. Failing that, the services registered for the
// program do, and with none of those the default is asked for. The manager knows only
// VeltoETL-Shop in all the cases, so the first line shows which way was taken.
TEST_F(StatusTest, WithoutAConfigurationToNameItTheServiceIsFoundByItsProgram) {
  const struct {
    const char* name;
    const char* config;  // nullptr: none
    // What servicesOfProgram answers, whether or not the manager can open it: VeltoETL-Old is
    // unknown to the manager, so taking that name would give "not installed".
    std::vector<std::string> registered;
    std::string firstLine;
  } cases[] = {
      {"broken configuration, one registration", "driver: [\n", {"VeltoETL-Shop"},
       "service   VeltoETL-Shop: running (found by its program: config.yaml cannot say)"},
      {"no configuration, one registration", nullptr, {"VeltoETL-Shop"},
       "service   VeltoETL-Shop: running (found by its program: config.yaml cannot say)"},
      {"broken configuration, none registered", "driver: [\n", {},
       "service   VeltoETL-Gateway: not installed (velto-etl install registers it)"},
      // A configuration that loads decides, whatever else runs the program.
      {"valid configuration", "driver: pohoda\nconnection_url: x\nservice_name: Shop\n", {"VeltoETL-Old"},
       "service   VeltoETL-Shop: running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, which a case with a null config would otherwise still
    // read.
    fs::remove(dir_ / "config.yaml");
    if (c.config) std::ofstream(dir_ / "config.yaml") << c.config;
    StatusOptions o = options("VeltoETL-Shop", svc::StateRunning);
    // Capturing c by reference holds because gatherStatus is called within the same iteration.
    o.servicesOfProgram = [&c]() -> Result<std::vector<std::string>> { return c.registered; };
    const StatusReport r = gatherStatus(o);
    // Without a line feed in the text, find gives npos and substr the whole text, so a mismatch
    // prints all of it.
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.firstLine);
  }
}

TEST_F(StatusTest, AConfigurationThatCannotBeReadIsNotCalledMissing) {
  // A folder in the file's place fails as "not a regular file" without relying on permission bits,
  // which would not stop a test run by root.
  fs::create_directories(dir_ / "config.yaml");
  const StatusReport r = gatherStatus(options("VeltoETL-Gateway", svc::StateStopped));
  EXPECT_NE(r.text.find("config    " + (dir_ / "config.yaml").string() +
                        " is not a regular file: config.yaml must be a file velto-etl can open"),
            std::string::npos)
      << r.text;
  // Searches the whole text, so no other row may use these words either.
  EXPECT_EQ(r.text.find("not found"), std::string::npos) << r.text;
}

#ifndef _WIN32
TEST_F(StatusTest, LinksPlantedByTheServiceAccountAreNotFollowed) {
  // root runs status; the log and the data folder are the account's, which
  // could put links to root's files in their places.
  std::ofstream(dir_ / "config.yaml") << "driver: pohoda\nconnection_url: x\nlog_to_file: true\n";
  // The target lies in the test's own folder and is readable, so a link that was followed would
  // really bring its text into the report.
  const fs::path secret = dir_ / "shadow";
  std::ofstream(secret) << "root:$6$not-for-the-screen:19000:0:99999:7:::\n";
  fs::create_directories(dir_ / "data");
  for (const fs::path& planted : {dir_ / "service.log", dir_ / "data" / "update-state.json",
                                  dir_ / "data" / "crash-history.json"}) {
    fs::create_symlink(secret, planted);
  }
  const std::string text = gatherStatus(options("VeltoETL-Gateway", svc::StateRunning)).text;
  // Holds for the whole text: the content may not appear in any row, not even inside an error
  // message.
  EXPECT_EQ(text.find("not-for-the-screen"), std::string::npos) << text;
  // The wording shared by the three rows, which differ only in what stands before it.
  const auto refused = [](const fs::path& p) { return p.string() + " is a symbolic link: not followed"; };
  EXPECT_NE(text.find("update    cannot read " + (dir_ / "data" / "update-state.json").string() + ": " +
                      refused(dir_ / "data" / "update-state.json")),
            std::string::npos)
      << text;
  // Reading the crash history adds a prefix of its own, so this row has one part more than the
  // update row.
  EXPECT_NE(text.find("starts    cannot read " + (dir_ / "data" / "crash-history.json").string() +
                      ": failed to read crash history: " + refused(dir_ / "data" / "crash-history.json")),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("log       " + refused(dir_ / "service.log") + "\n"), std::string::npos) << text;
}
#endif

// The rows between "config" and "log".
std::string stateRows(const std::string& text) {
  // Both marks begin with a line feed, so they match only at the start of a row, and the indented
  // continuation rows stay inside the section. With from at 10 and to at 30 the result is
  // characters 11 to 30, which keeps the line feed that ends the last row.
  const auto from = text.find("\nupdate ");
  const auto to = text.find("\nlog ");
  // If a mark is missing the whole text comes back, so the failed comparison shows what the report
  // did say.
  return from == std::string::npos || to == std::string::npos ? text : text.substr(from + 1, to - from);
}

// Now is 10:10:00; the crash-loop window reaches back to 10:05:00.
TEST_F(StatusTest, UpdateStateAndCrashHistoryInWords) {
  // The report derives this folder from dataDir, so the expected rows are built with the temporary
  // path of this run.
  const std::string staging = (dir_ / "data" / "staging").string();
  // The test creates nothing here: the rollback row repeats the path as the crash history gives
  // it.
  const std::string backup = "/var/lib/velto-etl/backup/velto-etl-service-20261215-100400";
  struct Case {
    const char* name;
    const char* state;    // update-state.json; null: none
    std::string history;  // crash-history.json; empty: none
    std::string rows;
  };
  // The first two cases keep a pointer into this string through c_str(), so it must stay alive and
  // unchanged as long as cases is in use.
  const std::string done = R"({"currentVersion": "0.1.13", "lastUpdateAttempt": "2026-12-15T10:03:00Z",
      "lastSuccessfulUpdate": "2026-12-15T10:04:10Z", "updateInProgress": false, "updateHistory": [
      {"timestamp": "2026-12-01T09:00:00Z", "fromVersion": "0.1.11", "toVersion": "0.1.12", "success": true},
      {"timestamp": "2026-12-15T10:03:05Z", "fromVersion": "0.1.12", "toVersion": "0.1.13", "success": true}]})";
  // In the first case the start at 10:04:30 lies before the window, which leaves two. The update
  // at 10:06:00 is watched for five minutes, hence "before 10:11:00". In the third the update at
  // 10:04:59 is 5m1s old, one second too old for a rollback. In the fourth 40 minutes in progress
  // exceed the limit of 30, and a history without backup_path rules a rollback out. A
  // lastSuccessfulUpdate in year 1 gives no "installed by" row, even with a currentVersion of
  // 0.1.12.
  const std::vector<Case> cases = {
      {"a successful update, two starts since: one more makes a crash loop", done.c_str(),
       R"({"start_times": ["2026-12-15T10:04:30Z", "2026-12-15T10:06:00Z", "2026-12-15T10:08:00Z"],
           "last_update_time": "2026-12-15T10:06:00Z", "backup_path": ")" + backup + R"("})",
       "update    last update from 0.1.12 to 0.1.13 at 2026-12-15 10:03:05: succeeded (2 recorded, 0 failed)\n"
       "          version 0.1.13 installed by the update that finished at 2026-12-15 10:04:10\n"
       "starts    2 in the last 5m0s (10:06:00, 10:08:00)\n"
       "rollback  watching the update at 2026-12-15 10:06:00: 1 more start before 10:11:00 makes a crash loop and "
       "puts back " + backup + "\n"},
      {"three starts after the update: a rollback that has not happened", done.c_str(),
       R"({"start_times": ["2026-12-15T10:07:00Z", "2026-12-15T10:08:00Z", "2026-12-15T10:09:00Z"],
           "last_update_time": "2026-12-15T10:06:00Z", "backup_path": ")" + backup + R"("})",
       "update    last update from 0.1.12 to 0.1.13 at 2026-12-15 10:03:05: succeeded (2 recorded, 0 failed)\n"
       "          version 0.1.13 installed by the update that finished at 2026-12-15 10:04:10\n"
       "starts    3 in the last 5m0s (10:07:00, 10:08:00, 10:09:00)\n"
       "rollback  pending: 3 starts within 5m0s of the update at 2026-12-15 10:06:00 make a crash loop, and " +
           backup +
           " has not been put back yet (a rollback clears this history): the next start tries again; see the log "
           "for why it failed\n"},
      {"an update in progress after a failed one; the update is older than the window",
       R"({"currentVersion": "", "lastUpdateAttempt": "2026-12-15T10:08:00Z",
           "lastSuccessfulUpdate": "0001-01-01T00:00:00Z", "updateInProgress": true, "updateHistory": [
           {"timestamp": "2026-12-14T08:00:00Z", "toVersion": "0.1.13", "success": false,
            "error": "failed to download service executable: digest mismatch"}]})",
       R"({"start_times": null, "last_update_time": "2026-12-15T10:04:59Z", "backup_path": ")" + backup + R"("})",
       "update    in progress since 2026-12-15 10:08:00: the performer replaces the programs and restarts the "
       "service; its log is update-JOB.log in " + staging + "\n"
       "          last update to 0.1.13 at 2026-12-14 08:00:00: failed: failed to download service executable: "
       "digest mismatch (1 recorded, 1 failed)\n"
       "starts    none in the last 5m0s\n"
       "rollback  none due: the last update, at 2026-12-15 10:04:59, is over 5m0s ago\n"},
      {"an update marked in progress for too long; an update without a backup",
       R"({"currentVersion": "0.1.12", "lastUpdateAttempt": "2026-12-15T09:30:00Z",
           "lastSuccessfulUpdate": "0001-01-01T00:00:00Z", "updateInProgress": true, "updateHistory": null})",
       R"({"start_times": ["2026-12-15T10:09:00Z"], "last_update_time": "2026-12-15T10:08:00Z"})",
       "update    marked in progress since 2026-12-15 09:30:00, over 30m0s ago: its performer ended without "
       "recording an outcome; the next update job records it as abandoned\n"
       "starts    1 in the last 5m0s (10:09:00)\n"
       "rollback  none possible: the update at 2026-12-15 10:08:00 left no backup to go back to\n"},
      {"files that cannot be read", "{", "[1]",
       "update    cannot read " + (dir_ / "data" / "update-state.json").string() +
           ": unexpected end of JSON input\n"
       "starts    cannot read " + (dir_ / "data" / "crash-history.json").string() +
           ": failed to parse crash history: json: cannot unmarshal array into Go value of type lib.CrashHistory\n"},
  };
  // Without log_to_file the report still has a log row, which stateRows needs to find the end of
  // the section.
  std::ofstream(dir_ / "config.yaml") << "token: t0ken-value\ndriver: pohoda\nconnection_url: x\n";
  // An ofstream does not create folders, so the state files could not be written without this.
  fs::create_directories(dir_ / "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so this also works in the first case.
    fs::remove(dir_ / "data" / "update-state.json");
    fs::remove(dir_ / "data" / "crash-history.json");
    if (c.state) std::ofstream(dir_ / "data" / "update-state.json") << c.state;
    if (!c.history.empty()) std::ofstream(dir_ / "data" / "crash-history.json") << c.history;
    EXPECT_EQ(stateRows(gatherStatus(options("VeltoETL-Gateway", svc::StateRunning)).text), c.rows);
  }
}

TEST(LastLines, ReadsOnlyTheEndAndDropsACutLine) {
  const fs::path dir = testing::makeTempDir("velto-tail");
  const std::string path = (dir / "service.log").string();
  {
    std::ofstream out(path, std::ios::binary);
    // Binary mode writes the \r\n as it stands. The lines expected below have no \r, so lastLines
    // has to strip it. The file comes to 628,890 bytes.
    for (int i = 0; i < 20000; ++i) out << "2026/12/15 10:00:00 line " << i << "\r\n";
  }
  auto lines = lastLines(path, 2);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"2026/12/15 10:00:00 line 19998", "2026/12/15 10:00:00 line 19999"}));
  // More lines asked for than the end holds: whole lines only.
  lines = lastLines(path, 100000);
  ASSERT_TRUE(lines.ok());
  // Fewer than 20000 lines show that the read began somewhere after the start of the file,
  // although more were asked for.
  EXPECT_LT(lines->size(), 20000u);
  // A read that begins in the middle of a line would leave a piece without this beginning at the
  // front.
  EXPECT_TRUE(lines->front().starts_with("2026/12/15 10:00:00 line ")) << lines->front();
  EXPECT_EQ(lines->back(), "2026/12/15 10:00:00 line 19999");

  // A log past 4 GiB (a hole up to its last lines).
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Position 4,294,967,296 is the first that 32 bits cannot hold. The shift is done in streamoff
    // because an int would overflow.
    out.seekp(std::streamoff{1} << 32);
    out << "cut line\nline a\nline b\n";
  }
  EXPECT_EQ(lastLines(path, 2).value(), (std::vector<std::string>{"line a", "line b"}));

  std::ofstream(path, std::ios::trunc) << "no line feed at the end";
  // Text after the last line feed counts as a line, and asking for more lines than there are is no
  // error.
  EXPECT_EQ(lastLines(path, 5).value(), std::vector<std::string>{"no line feed at the end"});
  // A missing log is an error of its own kind and not an empty list, so a caller can tell the two
  // apart.
  EXPECT_TRUE(lastLines((dir / "none.log").string(), 5).error().is(ErrorKind::NotFound));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velto::manager
