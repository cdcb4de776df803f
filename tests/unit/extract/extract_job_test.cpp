/*
 * Runs whole extract jobs against a live MariaDB server and a development cloud. Each test builds
 * a JSON payload, sends it through run() to runExtractJob and judges the job from outside: by the
 * returned error, the requests and uploads the cloud recorded, the log and the text written to a
 * temporary file. The query feeds the upload through a pipe, so many tests fix which side's
 * failure is reported and that a failed job completes no object. Server and cloud are shared, so
 * the cloud must be reset before each run whose uploads are inspected.
 */
#include "extract/extract_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cloud/devcloud_fixture.h"
#include "core/callback_fault.h"
#include "db/mariadb_server.h"
#include "extract/sql.h"
#include "install/log_lines.h"

namespace velto {
namespace {

using Json = nlohmann::json;
using testing::DevCloud;
using testing::LogCapture;
using testing::MariaDbServer;

// Statements as root over the server's socket, for what the test user may
// not do (a second database).
void execAsRoot(const std::string& sql) {
  MariaDbServer& db = MariaDbServer::get();
  MYSQL* m = mysql_init(nullptr);
  const std::string sock = db.dir() + "/mysqld.sock";
  if (!mysql_real_connect(m, "localhost", "root", "", nullptr, 0, sock.c_str(), CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "connect as root: " << mysql_error(m);
    mysql_close(m);
    return;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) ADD_FAILURE() << mysql_error(m);
  // Callers pass several statements in one string, and each yields its own result. All are fetched
  // before the connection closes, since the later ones may not have run until then.
  // mysql_next_result returns 0 while another result follows.
  do {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  } while (mysql_next_result(m) == 0);
  mysql_close(m);
}

// Keeps everything ExecuteSQL writes in one string. It adds no separator, so the line ends in the
// text are the writer's own.
class CollectingSink final : public LineSink {
 public:
  Error write(std::string_view line) override {
    text.append(line);
    return {};
  }
  std::string text;
};

// Enough rows to fill more than one part and the pipe behind it.
constexpr const char* BigQuery = "SELECT seq AS n, REPEAT('x', 100) AS pad FROM seq_1_to_100000";

class ExtractJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The rows cover what the JSON encoder must handle: characters it escapes, decimals, NULL,
    // non-ASCII letters and a line break. The doubled backslash leaves \n for the SQL parser,
    // which turns it into a real newline.
    MariaDbServer::get().exec(
        "DROP TABLE IF EXISTS ex_orders;"
        "CREATE TABLE ex_orders (id INT PRIMARY KEY, name VARCHAR(32), amount DECIMAL(10,2), note TEXT NULL);"
        "INSERT INTO ex_orders VALUES (1, 'a<b & \"c\"', 12.50, NULL), (2, '\u017elu\u0165ou\u010dk\u00fd', -0.05,"
        " 'line\\nbreak');");
    // The second database holds a table of the same name with one different row, id 7, so a query
    // on plain ex_orders reveals which database the job was connected to.
    execAsRoot(
        "CREATE DATABASE IF NOT EXISTS velto_archive CHARACTER SET utf8mb4;"
        "GRANT ALL ON velto_archive.* TO 'velto'@'127.0.0.1';"
        "DROP TABLE IF EXISTS velto_archive.ex_orders;"
        "CREATE TABLE velto_archive.ex_orders (id INT PRIMARY KEY);"
        "INSERT INTO velto_archive.ex_orders VALUES (7);");
  }

  void SetUp() override {
    cloud().reset();
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    cfg_.Token = DevCloud::Token;
    cfg_.Driver = "mysql";
    cfg_.ConnectionURL = db_.dsn();
  }
  void TearDown() override { std::fclose(out_); }

  static DevCloud& cloud() { return DevCloud::instance(); }

  // The query goes through the JSON encoder so that its quotes are escaped, but extra is pasted in
  // as it is and must begin with a comma: an extra of ,"timeout":1 after SELECT 1 gives
  // {"subType":"SQL","query":"SELECT 1","timeout":1}.
  static std::string payload(const std::string& query, const std::string& extra = "") {
    Json q = query;
    return "{\"subType\":\"SQL\",\"query\":" + q.dump() + extra + "}";
  }

  // Runs one job to its end and returns its error. cfg_ is copied at the call, so a test can
  // change the driver or URL between runs. Without an api argument the job uses api_, which speaks
  // plain HTTP.
  Error run(const std::string& payloadText, cloud::ApiClient* api = nullptr, const Context& jobCtx = Context()) {
    Job job;
    job.ID = "job-1";
    JobOpts opts{std::make_shared<const Config>(cfg_), job, nullptr};
    JobCommand cmd{"EXTRACT", payloadText};
    return runExtractJob(jobCtx, opts, cmd, ExtractOptions{api ? api : &api_, out_});
  }

  // What the job wrote to its standard output.
  std::string printed() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }

  // Gives the single upload the cloud recorded, or null when there are none or several. A check
  // such as upload()["state"] then compares null with the expected text and fails, which also
  // catches an upload opened twice.
  static Json upload() {
    const Json all = cloud().uploads();
    return all.size() == 1 ? all[0] : Json();
  }
  static std::string object() {
    const Json up = upload();
    return up.is_null() || up["object"].is_null() ? "<none>" : testing::readFile(up["object"].get<std::string>());
  }
  static std::size_t count(const std::string& method, const std::string& path) {
    return cloud().requests("?method=" + method + "&path=" + path).size();
  }

  std::string expectedLines(const std::string& query) {
    CollectingSink sink;
    EXPECT_FALSE(ExecuteSQL(Context(), "mysql", db_.dsn(), query, sink));
    return sink.text;
  }

  MariaDbServer& db_ = MariaDbServer::get();
  Config cfg_;
  cloud::ApiClient api_{cloud::ApiClientOptions{cloud().httpOrigin()}};
  std::FILE* out_ = nullptr;
};

TEST_F(ExtractJob, UploadsTheRowsAsJsonLines) {
  // Keys come in alphabetical order, not in the column order id, name, amount, note. The decimals
  // stay strings, so 12.50 keeps its last zero, while the INT id is a bare number.
  const std::string want =
      "{\"amount\":\"12.50\",\"id\":1,\"name\":\"a\\u003cb \\u0026 \\\"c\\\"\",\"note\":null}\n"
      "{\"amount\":\"-0.05\",\"id\":2,\"name\":\"\u017elu\u0165ou\u010dk\u00fd\",\"note\":\"line\\nbreak\"}\n";
  struct Case {
    std::string extra;
    bool timeoutLine;
  };
  // A timeout of zero or less behaves as if none were given and logs no timeout line; 30 logs one
  // and is far more than the query needs.
  const Case cases[] = {{"", false}, {",\"timeout\":0", false}, {",\"timeout\":-5", false}, {",\"timeout\":30", true}};
  // Over HTTPS, trusting only the dev cloud's CA.
  testing::ScopedEnv caFile("SSL_CERT_FILE", cloud().caFile().c_str());
  cloud::ApiClient https(cloud::ApiClientOptions{cloud().httpsOrigin()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    cloud().reset();
    LogCapture log;
    const Error err = run(payload("SELECT * FROM ex_orders ORDER BY id", c.extra), &https);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(upload()["state"], "completed");
    EXPECT_EQ(object(), want);
    const std::string logged = log.all();
    EXPECT_NE(logged.find("Executing SQL query for job job-1\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Starting multipart upload for job job-1\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Executing query with timeout of 30 seconds\n") != std::string::npos, c.timeoutLine)
        << logged;
    // The previous check looks for exactly 30 seconds; this one also catches a line with another
    // number, such as 0, in the cases that should have none.
    EXPECT_EQ(logged.find("Executing query with timeout of") != std::string::npos, c.timeoutLine) << logged;
  }
}

TEST_F(ExtractJob, ResultLargerThanAPartArrivesWhole) {
  const Error err = run(payload(BigQuery));
  ASSERT_FALSE(err) << err.message();
  const std::string want = expectedLines(BigQuery);
  // Guards the test itself: with less data, one part and the pipe could take it all. The rows come
  // to about 12 MB, so with parts of 8 MiB they need two PUTs.
  ASSERT_GT(want.size(), PartSize + PipeBufferSize);
  EXPECT_EQ(count("PUT", "/storage/*"), 2u);
  const std::string got = object();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(ExtractJob, EmptyResultGivesAnEmptyFile) {
  LogCapture log;
  const Error err = run(payload("SELECT * FROM ex_orders WHERE id < 0"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(upload()["state"], "completed");
  EXPECT_EQ(object(), "");
  EXPECT_NE(log.all().find("No data to upload for job job-1"), std::string::npos) << log.all();
}

TEST_F(ExtractJob, QueryFailureWinsOverTheUpload) {
  struct Case {
    const char* name;
    std::string driver;
    std::string url;  // empty: the test server
    std::string payload;
    Json fault;
    std::string want;  // a prefix of the reason
    bool opened;       // the upload was opened (and so must be aborted)
    bool printed;      // the connection line was written
  };
  // The first case fails at the server, the middle four before connecting, and the last has both
  // the query and the opening of the upload refused; in each the query's reason is returned. The
  // connection line appears just in the two cases whose connection string can be built.
  const Case cases[] = {
      {"bad query", "mysql", "", payload("SELECT * FROM no_such_table"), nullptr,
       "SQL execution error: error executing query: Error 1146 (42S02): ", true, true},
      {"pohoda directory without database", "pohoda", "/srv/pohoda", payload("SELECT 1"), nullptr,
       "SQL execution error: pohoda driver with directory-based configuration requires 'database' field in job "
       "payload",
       true, false},
      {"connection string cannot be built", "mysql", "no-slash", payload("SELECT 1", ",\"database\":\"other\""),
       nullptr, "SQL execution error: failed to build connection string: invalid MySQL connection string format",
       true, false},
      // A job's database that would reach another server fails before any
      // connection is made.
      {"mysql database naming another server", "mysql", "",
       payload("SELECT 1", ",\"database\":\"x@tcp(127.0.0.1:1)/y?allowCleartextPasswords=true\""), nullptr,
       "SQL execution error: failed to build connection string: database name "
       "'x@tcp(127.0.0.1:1)/y?allowCleartextPasswords=true' may not contain '@'",
       true, false},
      {"sql server database adding keys", "mssql", "server=127.0.0.1,1;user id=sa;password=pw;database=sales",
       payload("SELECT 1", ",\"database\":\"x;server=other-host;encrypt=disable\""), nullptr,
       "SQL execution error: failed to build connection string: database name "
       "'x;server=other-host;encrypt=disable' may not contain ';'",
       true, false},
      {"upload refused too", "mysql", "", payload("SELECT * FROM no_such_table"),
       {{"method", "POST"}, {"path", "/jobs/*/multipart/init"}, {"status", 500}},
       "SQL execution error: error executing query: Error 1146 (42S02): ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    if (!c.fault.is_null()) cloud().addFault(c.fault);
    cfg_.Driver = c.driver;
    cfg_.ConnectionURL = c.url.empty() ? db_.dsn() : c.url;
    // The output file is not emptied between cases, so growth past this position is what shows
    // that this case wrote its connection line.
    const long before = std::ftell(out_);
    const Error err = run(c.payload);
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
    // No object is ever completed for a failed job, not even an empty one.
    EXPECT_EQ(count("POST", "/jobs/*/multipart/complete"), 0u);
    if (c.opened) {
      EXPECT_EQ(upload()["state"], "aborted");
      EXPECT_EQ(object(), "<none>");
    }
    std::fseek(out_, 0, SEEK_END);
    EXPECT_EQ(std::ftell(out_) > before, c.printed);
  }
}

// From seq 90000 on, the inner SELECT returns two rows where one value is needed, which is a
// runtime error. The 89,999 rows before it come to about 10.9 MB, more than one part of 8 MiB.
TEST_F(ExtractJob, QueryFailingAfterSomeRowsAbortsTheUpload) {
  // More than a part is written before the server stops the statement: the
  // parts already sent must not become an object.
  const Error err = run(payload("SELECT seq, IF(seq < 90000, REPEAT('x', 100), (SELECT seq UNION SELECT seq + 1)) "
                                "AS v FROM seq_1_to_100000"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("SQL execution error: ", 0), 0u) << err.message();
  EXPECT_GE(count("PUT", "/storage/*"), 1u);
  EXPECT_EQ(count("POST", "/jobs/*/multipart/complete"), 0u);
  EXPECT_EQ(upload()["state"], "aborted");
}

TEST_F(ExtractJob, EndOfTheJobsContextCancelsTheQueryAndAbortsTheUpload) {
  // A job reported failed (its time limit, a shutdown) must not go on
  // querying the customer's database or complete its object.
  auto [jobCtx, cancelJob] = withCancel(Context());
  // Cancels from another thread while run() is blocked in the query. The 300 ms give the job time
  // to open the upload, which the later check for "aborted" needs.
  std::thread stop([c = cancelJob] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  const auto started = Clock::now();
  const Error err = run(payload("SELECT SLEEP(30)"), nullptr, jobCtx);
  const auto took = Clock::now() - started;
  // Joined before the assertions: ASSERT_TRUE returns from the test on failure, and destroying a
  // thread that is still joinable ends the process.
  stop.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("SQL execution error: ", 0), 0u) << err.message();
  EXPECT_LT(took, std::chrono::seconds(20));  // not the query's own 30 seconds
  EXPECT_EQ(upload()["state"], "aborted");
  EXPECT_EQ(count("POST", "/jobs/*/multipart/complete"), 0u);
}

// The result must be larger than what a part and the pipe hold. The refused PUT makes the upload
// side stop reading, and the query, still writing, fails on the closed pipe; its error is the one
// returned, not the 403.
TEST_F(ExtractJob, UploadFailureStopsAQueryStillWriting) {
  cloud().addFault({{"method", "PUT"}, {"path", "/storage/*"}, {"status", 403}});
  const Error err = run(payload(BigQuery));
  EXPECT_EQ(err.message(), "SQL execution error: error writing JSON line: io: read/write on closed pipe");
  EXPECT_EQ(upload()["state"], "aborted");
}

// The query and the upload run on threads of their own: an exception in
// either fails the job, and no object is completed.
TEST_F(ExtractJob, AnExceptionInTheQueryOrUploadTaskFailsTheJob) {
  struct Case {
    const char* task;
    const char* error;  // the whole text when it is certain
  };
  for (const Case c : {Case{"query task", "SQL execution error: query task: injected fault in query task"},
                       Case{"upload task", nullptr}}) {
    SCOPED_TRACE(c.task);
    cloud().reset();
    velto::testing::LogLines log;
    Error err;
    {
      velto::testing::CallbackFault fault(c.task);
      err = run(payload("SELECT * FROM ex_orders"));
    }
    ASSERT_TRUE(err);
    // An upload that never read leaves the query a closed pipe, or fails
    // itself when the query had already written everything.
    if (c.error) {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_THAT(log.lines(), ::testing::Contains(std::string(c.task) + ": caught an exception: injected fault in " + c.task));
    EXPECT_EQ(count("POST", "/jobs/*/multipart/complete"), 0u);
  }
}

TEST_F(ExtractJob, UploadFailureAfterTheQueryFinished) {
  cloud().addFault(
      {{"method", "POST"}, {"path", "/jobs/*/multipart/complete"}, {"status", 500}, {"json", {{"error", "full"}}}});
  // The query has ended without error when completion is refused, so the upload's reason is
  // returned, under its own prefix. The data is stored by then, yet the upload is still aborted.
  const Error err = run(payload("SELECT * FROM ex_orders"));
  EXPECT_EQ(err.message(),
            "Upload error: failed to complete multipart upload: unexpected status code: 500, with error map[error:full]");
  EXPECT_EQ(upload()["state"], "aborted");
}

TEST_F(ExtractJob, PayloadTimeoutEndsTheQuery) {
  LogCapture log;
  const Error err = run(payload("SELECT SLEEP(30)", ",\"timeout\":1"));
  EXPECT_EQ(err.message(), "SQL execution error: query execution timed out");
  EXPECT_NE(log.all().find("Executing query with timeout of 1 seconds\n"), std::string::npos) << log.all();
  // The part transfer is bound to the same limit: the upload is abandoned
  // too, and the query's reason is the one reported.
  EXPECT_EQ(upload()["state"], "aborted");
}

TEST_F(ExtractJob, JobSpecificDatabase) {
  LogCapture log;
  // The table name is unqualified and DATABASE() is selected too, so both the name and the row 7
  // prove that the job's database replaced the one in the configured URL.
  const Error err = run(payload("SELECT DATABASE() AS db, id FROM ex_orders", ",\"database\":\"velto_archive\""));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(object(), "{\"db\":\"velto_archive\",\"id\":7}\n");
  EXPECT_NE(log.all().find("Using job-specific database 'velto_archive' for driver 'mysql'\n"), std::string::npos)
      << log.all();
  EXPECT_EQ(printed(), fmt::format("connection url:  velto:****@tcp(127.0.0.1:{})/velto_archive\n", db_.port()));
}

TEST_F(ExtractJob, PasswordNeverPrintedOrLogged) {
  LogCapture log;
  const Error err = run(payload("SELECT 1 AS one"));
  ASSERT_FALSE(err) << err.message();
  const std::string out = printed();
  EXPECT_EQ(out, fmt::format("connection url:  velto:****@tcp(127.0.0.1:{})/velto\n", db_.port()));
  EXPECT_EQ(out.find(MariaDbServer::password), std::string::npos);
  EXPECT_EQ(log.all().find(MariaDbServer::password), std::string::npos) << log.all();
}

TEST_F(ExtractJob, BadPayloadFailsBeforeAnythingRuns) {
  const Error err = run("{\"subType\":\"CSV\",\"query\":\"SELECT 1\"}");
  EXPECT_EQ(err.message(), "failed to parse EXTRACT payload: unsupported EXTRACT subtype: CSV");
  // No request at all means the upload was not even opened, and the empty output means the job did
  // not get as far as its connection line.
  EXPECT_TRUE(cloud().requests().empty());
  EXPECT_EQ(printed(), "");
}

}  // namespace
}  // namespace velto
