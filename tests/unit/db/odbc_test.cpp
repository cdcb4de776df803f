// The ODBC client with real drivers: SQLite through the SQLite3 ODBC driver,
// FreeTDS without a server, and mdbtools with files it cannot read.
#include "db/odbc_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "core/context.h"
#include "db/keyvalue.h"
#include "db/odbc_connstr.h"
#include "db/odbc_values.h"
#include "db/cell_text.h"
#include "db/fake_tds_server.h"

namespace velto::db {
// Readable descriptors in failure messages.
static void PrintTo(const Column& c, std::ostream* os) {
  *os << "{" << c.name << ", " << c.dbType << ", " << static_cast<int>(c.kind) << "}";
}
}  // namespace velto::db

namespace velto::db::odbc {
namespace {

using namespace std::chrono_literals;


// Owns a new directory under /tmp and deletes it with all its contents when the object goes out of
// scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velto-odbc-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code a failed removal is ignored; an exception leaving the destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Adds a default context to fetchRows, so that only the deadline test has to pass its own. Cells
// come back as text with a prefix for the kind of value, such as "int:-7", and NULL as plain
// "null".
Result<Fetched> fetchAll(Conn& conn, const std::string& sql, const Context& ctx = Context()) {
  return fetchRows(conn, sql, ctx);
}

// Gives each test its own database file with one table, holding a row of values and a row of
// NULLs. The framework builds a new fixture for each test, so nothing written by one is seen by
// another. A connection opened in a test body is gone before dir removes the file.
class SqliteOdbcTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so the tests can rely on the table
  // being there.
  void SetUp() override {
    connString = "Driver={SQLite3};Database=" + dir.path + "/test.db";
    auto conn = openRaw(connString, Dialect::SqlServer);
    ASSERT_TRUE(conn.ok());
    // The values are picked to expose lossy reads. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so a BIGINT read through floating point would come back ending in 992. The blob
    // starts with a zero byte, so reading it as a C string would give nothing.
    for (const char* sql : {
             "CREATE TABLE t (i INTEGER, bi BIGINT, d DOUBLE, r REAL, n NUMERIC(10,2), s VARCHAR(20), tx TEXT,"
             " b BLOB, dt DATE, ts TIMESTAMP, bit BIT)",
             "INSERT INTO t VALUES (-7, 9007199254740993, 0.1, 2.5, 12.5, 'a\"b<c>\u00e9', 'line\nbreak',"
             " x'00ff41', '2024-02-29', '2024-01-02 03:04:05.250', 1)",
             "INSERT INTO t VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
         }) {
      // query() also runs statements that return no rows. Its result goes out of scope at the end
      // of each pass, before the next statement starts.
      auto r = (*conn)->query(Context(), sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
    }
  }
  TempDir dir;
  std::string connString;
};

TEST_F(SqliteOdbcTest, ReadsTypedCellsThroughTheFetchLoop) {
  auto conn = openRaw(connString, Dialect::SqlServer);
  ASSERT_TRUE(conn.ok());
  auto got = fetchAll(**conn, "SELECT * FROM t");
  ASSERT_TRUE(got.ok()) << got.error().message();
  using S = ScanKind;
  const std::vector<Column> want{
      // The SQLite driver reports REAL and NUMERIC as doubles, BLOB as binary.
      {"i", "INT", S::Int64},        {"bi", "BIGINT", S::Int64},     {"d", "FLOAT", S::Float64},
      {"r", "FLOAT", S::Float64},    {"n", "FLOAT", S::Float64},     {"s", "VARCHAR", S::Text},
      {"tx", "TEXT", S::Text},       {"b", "BINARY", S::Bytes},      {"dt", "DATE", S::Other},
      {"ts", "DATETIME", S::Other},  {"bit", "BIT", S::Other},
  };
  EXPECT_EQ(got->columns, want);
  ASSERT_EQ(got->rows.size(), 2u);
  // The bytes cell needs its length, 9, spelled out because it contains a zero byte: six
  // characters of "bytes:" and the three bytes 00 ff 41. The "A" stands in a literal of its own,
  // or it would be read as another hex digit of \xff. A DATE reads as midnight, fractions are
  // shown with nine digits, and the number at the end is the zone offset.
  EXPECT_EQ(got->rows[0], (std::vector<std::string>{
                              "int:-7", "int:9007199254740993", "float:0.1", "float:2.5", "float:12.5",
                              "text:a\"b<c>\u00e9", "text:line\nbreak", std::string("bytes:\0\xff" "A", 9),
                              "time:2024-02-29 00:00:00.000000000 +0", "time:2024-01-02 03:04:05.250000000 +0",
                              "bool:true"}));
  // One "null" for each of the eleven columns, whatever its type.
  EXPECT_EQ(got->rows[1], std::vector<std::string>(want.size(), "null"));
}

TEST_F(SqliteOdbcTest, ServerVersionFromTheDriver) {
  auto conn = openRaw(connString, Dialect::Generic);
  ASSERT_TRUE(conn.ok());
  auto version = (*conn)->serverVersion();
  ASSERT_TRUE(version.ok()) << version.error().message();
  // The driver names the SQLite it was built with, not the one it runs.
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(SQLite 3\.\d+\.\d+)"))) << *version;
}

TEST_F(SqliteOdbcTest, LongValuesArriveInPieces) {
  auto conn = openRaw(connString, Dialect::Generic);
  ASSERT_TRUE(conn.ok());
  // printf repeats the x 100000 times and replace turns each into a character of two UTF-8 bytes,
  // so the text is 200000 bytes long and the blob 70000. The short third column shows that reading
  // goes on correctly after the long ones.
  auto got = fetchAll(**conn,
                      "SELECT replace(printf('%.*c', 100000, 'x'), 'x', '\u017e') AS t,"
                      " zeroblob(70000) AS b, 'ok' AS s");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->rows.size(), 1u);
  std::string wide;
  for (int k = 0; k < 100000; ++k) wide += "\u017e";
  EXPECT_EQ(got->rows[0][0], "text:" + wide);
  EXPECT_EQ(got->rows[0][1], "bytes:" + std::string(70000, '\0'));
  EXPECT_EQ(got->rows[0][2], "text:ok");
}

TEST_F(SqliteOdbcTest, DeadlineCancelsARunningStatement) {
  auto conn = openRaw(connString, Dialect::Generic);
  ASSERT_TRUE(conn.ok());
  // The count yields no row until the recursion ends, so the deadline has to interrupt a call that
  // is already running; checking it between rows would not be enough. cancel() comes only after
  // the fetch has returned, so the expected error is that of the deadline.
  auto [ctx, cancel] = withTimeout(Context(), 300ms);
  // Counts for ever unless interrupted.
  auto got = fetchAll(**conn, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                      ctx);
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
}

TEST_F(SqliteOdbcTest, StatementErrorsCarryTheDiagnostics) {
  auto conn = openRaw(connString, Dialect::Generic);
  ASSERT_TRUE(conn.ok());
  auto got = fetchAll(**conn, "SELEC 1");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("syntax error"), std::string::npos) << got.error().message();
  // rfind with position 0 looks only at the start of the text, so this checks that the message
  // begins with a bracket.
  EXPECT_EQ(got.error().message().rfind("[", 0), 0u) << got.error().message();
}

TEST(DecimalWithScaleTest, Table) {
  // Short fractions are padded to the scale and a missing leading zero is added: 12.5 at scale 2
  // gives 12.50, and -.25 gives -0.25. A longer fraction is not cut to scale 1, so -0.10 stays as
  // it is, while at scale 0 7.000 becomes 7. Empty input stays empty.
  const std::tuple<const char*, int, const char*> cases[] = {
      {"12.5", 2, "12.50"},   {"12", 2, "12.00"},     {".5", 4, "0.5000"}, {"-.25", 2, "-0.25"},
      {"3.1400", 4, "3.1400"}, {"7.000", 0, "7"},     {"7", 0, "7"},       {"-0.10", 1, "-0.10"},
      {"", 2, ""},
  };
  for (const auto& [in, scale, want] : cases) EXPECT_EQ(decimalWithScale(in, scale), want) << in;
}

TEST(FreeTdsTest, UnreachableServerFailsWithoutShowingThePassword) {
  // Nothing listens on port 1 of the loopback address.
  auto conn = openSqlServer("server=127.0.0.1,1;user id=sa;password=Top-Secret-9;database=x;connection timeout=5");
  ASSERT_TRUE(conn.ok());  // nothing is read before the first connection
  auto rows = (*conn)->query(Context(), "SELECT 1");
  ASSERT_FALSE(rows.ok());
  // 08S01 is the ODBC state for a failed communication link, so the error comes from the network
  // and not from parsing the string.
  EXPECT_NE(rows.error().message().find("[08S01]"), std::string::npos) << rows.error().message();
  EXPECT_EQ(rows.error().message().find("Top-Secret-9"), std::string::npos);
}

// SQL Server's own types through the real FreeTDS driver. FreeTDS takes
// SQL Server's C types for times only for parameters: TIME and
// DATETIMEOFFSET must be read in a form it fills.
TEST(FreeTdsTest, ReadsSqlServerTypes) {
  // Declared before the connection and therefore destroyed after it, so the server is still there
  // while the connection closes.
  testing::FakeTdsServer server;
  auto conn = openSqlServer(fmt::format("server=127.0.0.1,{};user id=u;password=p;encrypt=disable", server.port()));
  ASSERT_TRUE(conn.ok());
  auto got = fetchAll(**conn, "SELECT t, o, g, m FROM velto_values");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<Column> columns{{"t", "TIME", ScanKind::Other},
                                    {"o", "DATETIMEOFFSET", ScanKind::Other},
                                    {"g", "UNIQUEIDENTIFIER", ScanKind::Bytes},
                                    {"m", "MONEY", ScanKind::Bytes}};
  EXPECT_EQ(got->columns, columns);
  // A TIME gets the date 0001-01-01, and its seven fractional digits are padded to nine. The
  // offset is in seconds: -19800 is -(5 * 3600 + 30 * 60), or -05:30. The length 22 is "bytes:"
  // plus the 16 bytes of the identifier, given explicitly because the first of them is zero.
  const std::vector<std::vector<std::string>> rows{
      {"time:0001-01-01 12:34:56.123456700 +0", "time:2024-02-29 23:59:59.999999900 -19800",
       std::string("bytes:\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 22),
       "bytes:-1234.5000"},
      {"null", "null", "null", "null"},
  };
  EXPECT_EQ(got->rows, rows);
}

// Builds the connection string for a running fake server. The port is asked of the server, so the
// string is valid only for that instance.
std::string standIn(const testing::FakeTdsServer& server) {
  return fmt::format("server=127.0.0.1,{};user id=u;password=p;encrypt=disable", server.port());
}

// What FreeTDS reads of the stand-in's answer to the query.
Result<Fetched> fetchFromStandIn(const std::string& sql) {
  // Server and connection live only for this call, so the returned result has to own its cells.
  testing::FakeTdsServer server;
  auto conn = openSqlServer(standIn(server));
  // A failed open becomes this function's own error, which the caller then sees in its check of
  // ok().
  if (!conn) return conn.error();
  return fetchAll(**conn, sql);
}

// FreeTDS warns that a sql_variant holding a number or a date was truncated
// on every read, while its length says the value fit.
TEST(FreeTdsTest, ReadsVariants) {
  auto got = fetchFromStandIn("SELECT v FROM velto_variants");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The values in a variant column differ in type from row to row, so the column has no scan kind
  // and its cells arrive as text, numbers and dates included.
  EXPECT_EQ(got->columns, (std::vector<Column>{{"v", "SQL_VARIANT", ScanKind::None}}));
  const std::vector<std::vector<std::string>> rows{
      {"text:42"}, {"text:12.50"}, {"text:2024-02-29 12:34:56.000"}, {"text:abc"}, {"null"}};
  EXPECT_EQ(got->rows, rows);
}

// Long text in pieces: a character of four UTF-8 bytes across the end of a
// 2047-byte piece (on Windows, its surrogate pair across a 2047-unit piece).
TEST(FreeTdsTest, LongTextAcrossPieces) {
  auto got = fetchFromStandIn("SELECT v FROM velto_split_pair");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The 2046 letters leave one byte in the first piece. The first byte of the emoji fills it and
  // the other three open the next piece, so converting each piece by itself would break the
  // character. \U takes exactly eight digits, so the final b is a letter of its own and shows that
  // the text goes on.
  EXPECT_EQ(got->rows, (std::vector<std::vector<std::string>>{{"text:" + std::string(2046, 'a') + "\U0001F600b"}}));
}

// A batch's results: statements that only count rows come before the first
// result with columns; an error anywhere in the batch fails the whole, also
// after rows were read.
TEST(FreeTdsTest, BatchResults) {
  testing::FakeTdsServer server;
  auto conn = openSqlServer(standIn(server));
  ASSERT_TRUE(conn.ok());
  struct Case {
    const char* sql;
    std::vector<std::vector<std::string>> rows;
    // Null for a batch that must succeed, otherwise a text the message must contain. Rows stay
    // empty in the failing cases, because a failed fetch returns no rows, not even those read
    // before the error.
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"INSERT INTO #t VALUES (1), (2); SELECT n FROM #t -- velto_count_then_rows", {{"int:1"}, {"int:2"}}},
      {"INSERT INTO #t VALUES (1); INSERT INTO #t VALUES (2) -- velto_counts_only", {}},
      {"SELECT 2 / (2 - n) FROM #t -- velto_error_in_rows", {}, "Divide by zero error encountered."},
      {"SELECT 1 AS n; SELECT * FROM nope -- velto_error_after_rows", {}, "Invalid object name 'nope'."},
      {"SELECT 1 AS n; SELECT 7 / (7 - n) FROM #t -- velto_error_in_later_rows", {},
       "Divide by zero error encountered."},
  };
  // The cases share one connection, so a fetch must also leave it usable for the next. The last
  // two run straight after a batch that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = fetchAll(**conn, c.sql);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->rows, c.rows);
    // Batches that only count rows must give no columns at all, and the successful others the
    // single column n.
    EXPECT_EQ(got->columns.size(), c.rows.empty() ? 0u : 1u);
  }
}

TEST(FreeTdsTest, ServerVersionFromTheLogin) {
  testing::FakeTdsServer server;
  auto conn = openSqlServer(fmt::format("server=127.0.0.1,{};user id=u;password=p;encrypt=disable", server.port()));
  ASSERT_TRUE(conn.ok());
  auto version = (*conn)->serverVersion();
  ASSERT_TRUE(version.ok()) << version.error().message();
  // The program name and version of the stand-in's login acknowledgement.
  EXPECT_EQ(*version, "fake 16.00.0000");
}

TEST(FreeTdsTest, MalformedStringFailsOnFirstUse) {
  // Opening succeeds even with a bad value; the error from translating the string appears with the
  // first query.
  auto conn = openSqlServer("server=h;encrypt=maybe");
  ASSERT_TRUE(conn.ok());
  auto rows = (*conn)->query(Context(), "SELECT 1");
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "invalid encrypt 'maybe'");
}

TEST(TranslateSqlServerTest, Table) {
  struct Case {
    const char* in;
    SqlServerDriver driver;
    const char* want;
    // Seconds from "connection timeout", which are returned beside the connection string and not
    // written into it; 0 when the input names none.
    unsigned timeout = 0;
  };
  // The certificate file expected in the translated string: SSL_CERT_FILE if it is set and not
  // empty, otherwise the fixed path. Reading the environment here keeps the test valid on machines
  // that set the variable.
  const std::string ca = [] {
    const char* f = std::getenv("SSL_CERT_FILE");
    return std::string(f && *f ? f : "/etc/ssl/certs/ca-certificates.crt");
  }();
  // An explicit port wins over the one after the comma, so 1555 replaces 1444. Port 1433 is filled
  // in for a plain host, but a named instance such as db\SQLEXPRESS gets no port. For FreeTDS a
  // missing encrypt setting becomes "request". The password "a;b""c" is first unquoted to a;b"c
  // and then put in braces because of its semicolon.
  const Case cases[] = {
      {"server=db;user id=u;password=p;database=sales", SqlServerDriver::FreeTDS,
       "Driver={FreeTDS};Server=db;Port=1433;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=request;"
       "Database=sales;UID=u;PWD=p"},
      {"Server=db\\SQLEXPRESS;Initial Catalog=sales;User ID=u;Password=p;App Name=velto", SqlServerDriver::FreeTDS,
       "Driver={FreeTDS};Server=db\\SQLEXPRESS;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=request;"
       "Database=sales;UID=u;PWD=p;APP=velto"},
      {"server=tcp:db,1444;port=1555;encrypt=disable", SqlServerDriver::FreeTDS,
       "Driver={FreeTDS};Server=db;Port=1555;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off"},
      {"server=(local);encrypt=true;trustservercertificate=true;connection timeout=20", SqlServerDriver::FreeTDS,
       "Driver={FreeTDS};Server=localhost;Port=1433;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require", 20},
      {"server=db;encrypt=disable;password=\"a;b\"\"c\"", SqlServerDriver::FreeTDS,
       "Driver={FreeTDS};Server=db;Port=1433;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off;PWD={a;b\"c}"},
      {"server=db,1433;user id=u;password=p;database=d;encrypt=true", SqlServerDriver::Microsoft,
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db,1433;Encrypt=yes;TrustServerCertificate=no;"
       "Database=d;UID=u;PWD=p"},
      {"server=db\\INST;trustservercertificate=1;encrypt=false", SqlServerDriver::Microsoft,
       "Driver={ODBC Driver 18 for SQL Server};Server=db\\INST;Encrypt=no;TrustServerCertificate=yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = translateSqlServer(c.in, c.driver);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->connString, c.want);
    EXPECT_EQ(got->loginTimeoutSeconds, c.timeout);
  }
  // The certificate is checked against the trust store unless told not to;
  // values with ";" or braces are braced.
  EXPECT_EQ(translateSqlServer("server=db;encrypt=true;password=x}y", SqlServerDriver::FreeTDS)->connString,
            "Driver={FreeTDS};Server=db;Port=1433;TDS_Version=7.4;ClientCharset=UTF-8;Encryption=require;CAFile=" +
                kv::quote(ca) + ";PWD={x}}y}");
  // Bad values are refused with a message that quotes them, not replaced by a default. 99999 is
  // above 65535, the highest port.
  for (const auto& [in, message] : std::vector<std::pair<const char*, const char*>>{
           {"server=db;encrypt=maybe", "invalid encrypt 'maybe'"},
           {"server=db;trustservercertificate=sure", "invalid trust server certificate 'sure'"},
           {"server=db;connection timeout=soon", "invalid connection timeout 'soon'"},
           {"server=db,99999", "invalid port '99999'"},
       }) {
    auto got = translateSqlServer(in, SqlServerDriver::FreeTDS);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(AccessTest, FilesMdbtoolsCannotRead) {
  TempDir dir;
  const std::string missing = dir.path + "/missing.mdb";
  const std::string garbage = dir.path + "/garbage.mdb";
  // The unnamed stream is destroyed at the end of this statement, which writes and closes the file
  // before the driver opens it. The other path is never created.
  std::ofstream(garbage) << "this is not an Access database\n";

  auto conn = openAccess("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + missing);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->ping().message(),
            "cannot open Access database file '" + missing + "': No such file or directory");

  auto bad = openAccess("Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=" + garbage);
  ASSERT_TRUE(bad.ok());
  // An Error is true when it holds a failure, the opposite of a Result, which is true on success.
  const Error err = (*bad)->ping();
  ASSERT_TRUE(err);
  // Only the start of the message is compared; what follows the colon is left open.
  EXPECT_EQ(err.message().rfind("cannot read Access database file '" + garbage + "': ", 0), 0u) << err.message();

  auto none = openAccess("Provider=Microsoft.ACE.OLEDB.12.0");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->ping().message(), "no Access database file in the connection string");
}

TEST(AccessTest, TranslatesAdoAndOdbcForms) {
  // Data Source and DBQ both end up as DBQ, and the provider or driver named in the input is
  // replaced. Quotes are removed and a doubled quote inside them becomes one, as in it's.mdb.
  // Braces appear only where the value needs them: /srv/c;d.mdb has a semicolon, while the space
  // in "my files" needs none.
  const std::pair<const char*, const char*> cases[] = {
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/srv/a.mdb", "Driver={MDBTools};DBQ=/srv/a.mdb"},
      {"Provider=Microsoft.ACE.OLEDB.12.0; Data Source = \"/srv/my files/b.accdb\" ;Persist Security Info=False",
       "Driver={MDBTools};DBQ=/srv/my files/b.accdb"},
      {"Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ={/srv/c;d.mdb}", "Driver={MDBTools};DBQ={/srv/c;d.mdb}"},
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source='/srv/it''s.mdb'", "Driver={MDBTools};DBQ=/srv/it's.mdb"},
  };
  for (const auto& [in, want] : cases) {
    auto got = translateAccess(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(got->connString, want);
  }
}

}  // namespace
}  // namespace velto::db::odbc
