// The MySQL client against a private MariaDB server.
#include "db/mysql_client.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "core/json_writer.h"
#include "db/mariadb_server.h"
#include "db/cell_text.h"

namespace velto::db {
namespace {

using velto::testing::MariaDbServer;
using namespace std::chrono_literals;


// Opens a handle of its own for one statement and hands it to fetchRows, which returns the column
// list and the rows as text, each cell written as its kind and value, such as "int:42" or "null".
// An unusable connection string fails in open; a refused login, a missing server or a bad
// statement comes out of fetchRows, because opening does not connect. The handle ends with the
// call, so tests that need the same connection twice call mysql::open themselves.
Result<Fetched> fetchAll(const std::string& dsn, const std::string& sql, mysql::Options opts = {},
                         const Context& ctx = Context()) {
  auto conn = mysql::open(dsn, opts);
  if (!conn) return conn.error();
  return fetchRows(**conn, sql, ctx);
}

// Streamed by the server as the join produces them.
constexpr const char* hundredMillionRows =
    "SELECT a.d FROM digits a, digits b, digits c, digits d, digits e, digits f, digits g, digits h";

// Holds two shared tables: "types", with one filled row and one row of NULLs, and "digits", with
// the values 0 to 9. Eight copies of "digits" joined without a condition give 10^8 rows, which is
// what the cancel, close and deadline tests rely on. Tests that need other tables create them
// themselves.
class MySQLClientTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite and starts the server through get(). The tables
  // are dropped first so that a repeated run in the same process begins afresh. The result of exec
  // can be ignored, since exec records the failure itself.
  static void SetUpTestSuite() {
    // The filled row sits at the limits of the integer types, for example -128 for TINYINT and
    // 18446744073709551615 for BIGINT UNSIGNED. The second insert names no columns, so each takes
    // its default, NULL. The explicit NULL on ts matters there: depending on server settings, a
    // TIMESTAMP column is otherwise NOT NULL and would be filled with the current time.
    MariaDbServer::get().exec(
        "DROP TABLE IF EXISTS types;"
        "CREATE TABLE types ("
        " ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT, iu INT UNSIGNED,"
        " bi BIGINT, bu BIGINT UNSIGNED, b1 TINYINT(1), yr YEAR,"
        " fl FLOAT, fd FLOAT(7,3), db DOUBLE, dd DOUBLE(10,2), de DECIMAL(12,2),"
        " ch CHAR(3), vc VARCHAR(20), tx TEXT, bl BLOB, bn BINARY(3), vb VARBINARY(4),"
        " en ENUM('x','y'), st SET('a','b'), bt BIT(8), js JSON,"
        " dt DATE, dtm DATETIME, dt3 DATETIME(3), ts TIMESTAMP(6) NULL, tm TIME, tm2 TIME(2));"
        "INSERT INTO types VALUES ("
        " -128, 255, -32768, -8388608, -2147483648, 4294967295,"
        " -9223372036854775808, 18446744073709551615, 1, 2024,"
        " 1.2345678, 1234.567, 0.1, 1.5, 1234567890.12,"
        " 'ab', 'h\u00e9\"llo', 'line1\\nline2', x'00ff', 'ab', x'cafe',"
        " 'y', 'a,b', b'01000001', '{\"k\":1}',"
        " '2024-02-29', '2024-01-02 03:04:05', '2024-01-02 03:04:05.120', '2024-06-30 23:59:59.000001',"
        " '-838:59:59', '12:34:56.7');"
        "INSERT INTO types () VALUES ();"
        "DROP TABLE IF EXISTS digits;"
        "CREATE TABLE digits (d INT);"
        "INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9);");
  }
  // Refers to the one server of the process; by the time a test object is built, SetUpTestSuite
  // has already started it.
  MariaDbServer& db = MariaDbServer::get();
};

TEST_F(MySQLClientTest, ReportsTypeNamesAndScanKinds) {
  auto got = fetchAll(db.dsn(), "SELECT * FROM types");
  ASSERT_TRUE(got.ok()) << got.error().message();
  using S = ScanKind;
  // In the order of the CREATE TABLE. Unsigned integers, FLOAT and the date types have the kind
  // Other, while TIME and DECIMAL are Bytes. TINYINT(1) stays a TINYINT with no boolean type of
  // its own, and the JSON column reports TEXT because MariaDB stores JSON as LONGTEXT.
  const std::vector<Column> want{
      {"ti", "TINYINT", S::Int64},          {"tu", "UNSIGNED TINYINT", S::Other},
      {"si", "SMALLINT", S::Int64},         {"mi", "MEDIUMINT", S::Int64},
      {"i", "INT", S::Int64},               {"iu", "UNSIGNED INT", S::Other},
      {"bi", "BIGINT", S::Int64},           {"bu", "UNSIGNED BIGINT", S::Other},
      {"b1", "TINYINT", S::Int64},          {"yr", "YEAR", S::Int64},
      {"fl", "FLOAT", S::Other},            {"fd", "FLOAT", S::Other},
      {"db", "DOUBLE", S::Float64},         {"dd", "DOUBLE", S::Float64},
      {"de", "DECIMAL", S::Bytes},          {"ch", "CHAR", S::Bytes},
      {"vc", "VARCHAR", S::Bytes},          {"tx", "TEXT", S::Bytes},
      {"bl", "BLOB", S::Bytes},             {"bn", "BINARY", S::Bytes},
      {"vb", "VARBINARY", S::Bytes},        {"en", "ENUM", S::Bytes},
      {"st", "SET", S::Bytes},              {"bt", "BIT", S::Bytes},
      {"js", "TEXT", S::Bytes},             {"dt", "DATE", S::Other},
      {"dtm", "DATETIME", S::Other},        {"dt3", "DATETIME", S::Other},
      {"ts", "TIMESTAMP", S::Other},        {"tm", "TIME", S::Bytes},
      {"tm2", "TIME", S::Bytes},
  };
  EXPECT_EQ(got->columns, want);
}

TEST_F(MySQLClientTest, DeliversTypedCellsOverBothProtocols) {
  // Some cells differ from their literals: BINARY(3) pads 'ab' with a zero byte while CHAR(3)
  // comes back without padding, BIT(8) b'01000001' is the byte 0x41, "A", and TIME(2) prints .7 as
  // .70. The two strings with a zero byte give their length, 6 for "bytes:" plus 2 or 3 data
  // bytes, as a plain literal would end at the zero.
  const std::vector<std::string> want{
      "int:-128",
      "uint:255",
      "int:-32768",
      "int:-8388608",
      "int:-2147483648",
      "uint:4294967295",
      "int:-9223372036854775808",
      "uint:18446744073709551615",
      "int:1",
      "int:2024",
      "float:1.2345678",  // FLOAT: over text as the server prints it (below)
      "float:1234.567",
      "float:0.1",
      "float:1.5",
      "bytes:1234567890.12",
      "bytes:ab",
      "bytes:h\u00e9\"llo",
      "bytes:line1\nline2",
      std::string("bytes:\0\xff", 8),
      std::string("bytes:ab\0", 9),
      "bytes:\xca\xfe",
      "bytes:y",
      "bytes:a,b",
      "bytes:A",
      "bytes:{\"k\":1}",
      "text:2024-02-29",
      "text:2024-01-02 03:04:05",
      "text:2024-01-02 03:04:05.120",
      "text:2024-06-30 23:59:59.000001",
      "bytes:-838:59:59",
      "bytes:12:34:56.70",
  };
  // Both protocols have to give the same cells, so one list serves both passes, apart from the
  // FLOAT corrected below.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text protocol" : "binary protocol");
    auto got = fetchAll(db.dsn(), "SELECT * FROM types", {.textProtocol = text});
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->rows.size(), 2u);
    std::vector<std::string> expected = want;
    // The server's text has six digits of a FLOAT; only the binary
    // protocol carries the stored value.
    if (text) expected[10] = "float:1.23457";
    EXPECT_EQ(got->rows[0], expected);
    // The row inserted without values: a NULL has to show as null whatever the column type, rather
    // than as zero or an empty string.
    EXPECT_EQ(got->rows[1], std::vector<std::string>(want.size(), "null"));
  }
}

// The binary protocol delivers the stored single-precision value; it is
// written with the shortest digits that read back as that value.
TEST_F(MySQLClientTest, FloatCellsKeepEveryDigitOfTheStoredValue) {
  struct Case {
    const char* literal;  // as inserted
    const char* json;     // as written
  };
  // The values cover both ways of writing a number. 0.000001 and 1.2345678e20 are written out in
  // full, while 1e-7 and 3.4e38 need an exponent. 16777216 is 2^24, the end of the range in which
  // a float holds each integer exactly. 3.4028234e38 is stored as the largest float, whose
  // shortest form ends in 5, hence the different last digit.
  const Case cases[] = {
      {"1234567", "1234567"},
      {"16777216", "16777216"},
      {"0.1234567", "0.1234567"},
      {"-7654321", "-7654321"},
      {"0.1", "0.1"},
      {"1.5", "1.5"},
      {"100000000", "100000000"},
      {"1.2345678e20", "123456780000000000000"},
      {"3.4028234e38", "3.4028235e+38"},  // the largest float
      {"-1.1754944e-38", "-1.1754944e-38"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"0", "0"},
  };
  // Three statements in one string, which exec accepts because it connects with
  // CLIENT_MULTI_STATEMENTS.
  std::string insert = "DROP TABLE IF EXISTS floats; CREATE TABLE floats (n INT, v FLOAT); INSERT INTO floats VALUES ";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index goes into n, so ORDER BY n returns the rows in the order of the cases: i = 0 adds
    // "(0, 1234567)" and i = 1 adds ",(1, 16777216)".
    insert += fmt::format("{}({}, {})", i ? "," : "", i, cases[i].literal);
  }
  ASSERT_TRUE(db.exec(insert));

  auto conn = mysql::open(db.dsn());
  ASSERT_TRUE(conn.ok());
  auto rows = (*conn)->query(Context(), "SELECT v FROM floats ORDER BY n");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // One slot for the single column of the query; each scan overwrites it.
  std::vector<Cell> cells(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    ASSERT_TRUE((*rows)->next()) << (*rows)->err().message();
    // scan returns an error value that tests false on success, hence ASSERT_FALSE; err(), ping()
    // and appendFloat follow the same convention.
    ASSERT_FALSE((*rows)->scan(cells));
    ASSERT_EQ(cells[0].kind, Cell::Kind::Float);
    std::string written;
    ASSERT_FALSE(json::appendFloat(written, cells[0].f));
    EXPECT_EQ(written, c.json);
  }
  // next() returns false both at the end and on a failure, so err() has to be asked as well to
  // know that the rows ended normally.
  EXPECT_FALSE((*rows)->next());
  EXPECT_FALSE((*rows)->err());
}

TEST_F(MySQLClientTest, ParsesTimesInTheConfiguredZone) {
  // The filter leaves out the row of NULLs, so one row is expected. The zero date is built with
  // CAST and needs no table.
  const std::string sql =
      "SELECT dt, dtm, dt3, CAST('0000-00-00 00:00:00' AS DATETIME) AS z FROM types WHERE dt IS NOT NULL";
  struct Case {
    const char* params;
    std::vector<std::string> want;
  };
  // The last number is the offset from UTC in seconds. All the dates fall in winter, so Prague
  // gives 3600. The zero date becomes year 1 at offset 0 in both cases: the configured zone is not
  // applied to it. The slash in the zone name is escaped as %2F.
  const Case cases[] = {
      {"parseTime=true",
       {"time:2024-02-29 00:00:00.000000000 +0", "time:2024-01-02 03:04:05.000000000 +0",
        "time:2024-01-02 03:04:05.120000000 +0", "time:0001-01-01 00:00:00.000000000 +0"}},
      {"parseTime=true&loc=Europe%2FPrague",
       {"time:2024-02-29 00:00:00.000000000 +3600", "time:2024-01-02 03:04:05.000000000 +3600",
        "time:2024-01-02 03:04:05.120000000 +3600", "time:0001-01-01 00:00:00.000000000 +0"}},
  };
  for (const auto& c : cases) {
    for (bool text : {false, true}) {
      SCOPED_TRACE(fmt::format("{} text={}", c.params, text));
      auto got = fetchAll(db.dsn(c.params), sql, {.textProtocol = text});
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->rows.size(), 1u);
      EXPECT_EQ(got->rows[0], c.want);
    }
  }
}

TEST_F(MySQLClientTest, ZeroDateWithParseTimeIsTheZeroTime) {
  // Clearing sql_mode keeps a mode such as NO_ZERO_DATE from refusing the value; the setting ends
  // with the connection exec opened. The DELETE leaves a single row when the test is repeated on
  // the same server. Unlike the CAST in the previous test, this value comes from a stored column.
  db.exec(
      "SET SESSION sql_mode='';"
      "CREATE TABLE IF NOT EXISTS zero_dates (d DATETIME);"
      "DELETE FROM zero_dates;"
      "INSERT INTO zero_dates VALUES ('0000-00-00 00:00:00')");
  for (bool text : {false, true}) {
    auto got = fetchAll(db.dsn("parseTime=true"), "SELECT d FROM zero_dates", {.textProtocol = text});
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->rows.size(), 1u);
    EXPECT_EQ(got->rows[0][0], "time:0001-01-01 00:00:00.000000000 +0");
  }
}

TEST_F(MySQLClientTest, LongValuesArriveWhole) {
  // Longer than the first buffer a column gets.
  auto got = fetchAll(db.dsn(), "SELECT REPEAT('x', 300000) AS big, REPEAT('y', 3) AS small");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->rows.size(), 1u);
  EXPECT_EQ(got->rows[0][0], "bytes:" + std::string(300000, 'x'));
  // The short column next to the long one must keep its own length and contents.
  EXPECT_EQ(got->rows[0][1], "bytes:yyy");

  // A grown buffer serves the rows after it, shorter and longer ones alike.
  for (bool text : {false, true}) {
    // The lengths run 300000, 5, 700000. The second row would show leftover x's if the length of
    // the first were kept, and the third is longer than anything read before it.
    auto rows = fetchAll(db.dsn(),
                         "SELECT REPEAT('x', 300000) AS v UNION ALL SELECT 'short' UNION ALL "
                         "SELECT REPEAT('z', 700000)",
                         {.textProtocol = text});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->rows.size(), 3u);
    EXPECT_EQ(rows->rows[0][0], "bytes:" + std::string(300000, 'x'));
    EXPECT_EQ(rows->rows[1][0], "bytes:short");
    EXPECT_EQ(rows->rows[2][0], "bytes:" + std::string(700000, 'z'));
  }
}

TEST_F(MySQLClientTest, NamesDuplicatesAndExpressionsAsTheServerSendsThem) {
  // Equal names must be neither merged nor renamed, and an expression without an alias is named by
  // its source text, "1+1". The last two check that markup characters and non-ASCII letters pass
  // through unchanged.
  auto got = fetchAll(db.dsn(), "SELECT 1 AS a, 2 AS a, 1+1, 'x' AS `<b>`, 'y' AS `n\u00e1zev`");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> names;
  for (const auto& c : got->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "1+1", "<b>", "n\u00e1zev"}));
}

TEST_F(MySQLClientTest, ColumnsWithAliasPrefixesTheTable) {
  auto got = fetchAll(db.dsn("columnsWithAlias=true"), "SELECT t.i, 5 AS five FROM types t LIMIT 1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->columns.size(), 2u);
  // The prefix is the alias used in the query, not the table's real name "types". The computed
  // column belongs to no table and therefore gets no prefix.
  EXPECT_EQ(got->columns[0].name, "t.i");
  EXPECT_EQ(got->columns[1].name, "five");
}

TEST_F(MySQLClientTest, SetsSessionVariablesAndCharset) {
  // The parameters are percent-encoded: %27 is a quote and %2B a plus sign. The quotes belong to
  // the SQL value and are absent from what the server reports, so '+02:00' comes back as +02:00.
  auto got = fetchAll(db.dsn("sql_mode=%27ANSI_QUOTES%27&charset=latin1&time_zone=%27%2B02:00%27"),
                      "SELECT @@sql_mode, @@character_set_client, @@time_zone");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->rows.size(), 1u);
  EXPECT_EQ(got->rows[0], (std::vector<std::string>{"bytes:ANSI_QUOTES", "bytes:latin1", "bytes:+02:00"}));
}

TEST_F(MySQLClientTest, Collation) {
  // Only the collation is given; the character set of the results must still be utf8mb4.
  auto got = fetchAll(db.dsn("collation=utf8mb4_unicode_ci"), "SELECT @@collation_connection, @@character_set_results");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->rows.at(0), (std::vector<std::string>{"bytes:utf8mb4_unicode_ci", "bytes:utf8mb4"}));
}

TEST_F(MySQLClientTest, ReadTimeoutEndsAQuietServer) {
  // Without the limit the statement would succeed after five seconds.
  auto got = fetchAll(db.dsn("readTimeout=1s"), "SELECT SLEEP(5)");
  ASSERT_FALSE(got.ok());
  // No context deadline is set here, so the limit shows as a lost connection and not as "context
  // deadline exceeded".
  EXPECT_EQ(got.error().message(), "Lost connection to server during query");
}

TEST_F(MySQLClientTest, FailuresCarryTheServerErrorButNoPassword) {
  struct Case {
    std::string dsn;
    std::string sql;
    std::string want;  // a part of the message
  };
  // The failures come from different stages: the first two from the statement, the third from the
  // login, the fourth from a session variable taken from the connection string, and the last from
  // choosing a database the user may not use. The texts stop before parts that vary, such as the
  // host after the @.
  const Case cases[] = {
      {db.dsn(), "SELECT nope FROM types", "Error 1054 (42S22): Unknown column 'nope' in 'SELECT'"},
      {db.dsn(), "SELEC 1", "Error 1064 (42000): You have an error in your SQL syntax"},
      {fmt::format("velto:wrong-secret@tcp(127.0.0.1:{})/velto", db.port()), "SELECT 1",
       "Error 1045 (28000): Access denied for user 'velto'@"},
      {db.dsn("wait_timeout=%27x%27"), "SELECT 1", "Error 1232 (42000): Incorrect argument type"},
      {fmt::format("velto:{}@tcp(127.0.0.1:{})/nodb", MariaDbServer::password, db.port()), "SELECT 1",
       "Error 1044 (42000): Access denied for user 'velto'@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = fetchAll(c.dsn, c.sql);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    // Both passwords are looked for in each case, because the message might quote the connection
    // string it was given.
    EXPECT_EQ(got.error().message().find("wrong-secret"), std::string::npos);
    EXPECT_EQ(got.error().message().find(MariaDbServer::password), std::string::npos);
  }
}

TEST_F(MySQLClientTest, NoServerListening) {
  // A port nobody listens on: the server is stopped elsewhere, so take one
  // that was free a moment ago.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads which. The socket is closed without listen, so a connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The user, password and database are arbitrary, as the attempt ends before any login; the
  // timeout bounds the wait if the refusal does not come at once.
  auto got = fetchAll(fmt::format("u:p@tcp(127.0.0.1:{})/x?timeout=2s", ntohs(a.sin_port)), "SELECT 1");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("Can't connect"), std::string::npos) << got.error().message();
}

TEST_F(MySQLClientTest, DeadlineEndsARunningStatement) {
  // MariaDB lets SLEEP() return normally after KILL QUERY; only a closed
  // connection makes the statement fail.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text protocol" : "binary protocol");
    // Made anew in each pass, since the 300 ms run from the creation of the context and a used one
    // would already have expired.
    auto [ctx, cancel] = withTimeout(Context(), 300ms);
    auto got = fetchAll(db.dsn(), "SELECT SLEEP(60)", {.textProtocol = text}, ctx);
    // Called after the fetch has returned, so it only releases the context and cannot turn the
    // expected deadline error into a cancellation.
    cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "context deadline exceeded");
    EXPECT_TRUE(got.error().is(ErrorKind::DeadlineExceeded));
  }
}

TEST_F(MySQLClientTest, CancelStopsTheReadingOfRows) {
  // The handle is kept here instead of going through fetchAll, because the end of the test sends a
  // second statement over it.
  auto conn = mysql::open(db.dsn());
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] = withCancel(Context());
  auto rows = (*conn)->query(ctx, hundredMillionRows);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<Cell> cells(1);
  int read = 0;
  while ((*rows)->next()) {
    ASSERT_FALSE((*rows)->scan(cells));
    // Cancels right after row 1000 has been scanned. The following next() has to return false even
    // if further rows have already arrived, which is why the count must be exactly 1000.
    if (++read == 1000) cancel();
  }
  EXPECT_EQ(read, 1000);
  EXPECT_EQ((*rows)->err().message(), "context canceled");
  (*rows)->close();

  // The handle connects again for the next statement.
  auto again = (*conn)->query(Context(), "SELECT 7");
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_TRUE((*again)->next());
  ASSERT_FALSE((*again)->scan(cells));
  EXPECT_EQ(show(cells[0]), "int:7");
}

TEST_F(MySQLClientTest, ConnectionLostWhileReadingRowsFailsWithTheServersError) {
  // The unbuffered fetch of a prepared statement leaves the statement's own
  // error empty when the connection breaks; the reason must still be the
  // database's.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text protocol" : "binary protocol");
    auto conn = mysql::open(db.dsn(), {.textProtocol = text});
    ASSERT_TRUE(conn.ok());
    // A text of its own: an earlier test's cancelled statement may still run
    // on the server.
    const std::string column = text ? "lost_text" : "lost_binary";
    // Replaces the first ten characters, "SELECT a.d", so the text becomes "SELECT a.d AS
    // lost_text FROM digits a, ..." and can be found in the process list by its alias.
    const std::string sql = std::string(hundredMillionRows).replace(0, 10, "SELECT a.d AS " + column);
    auto rows = (*conn)->query(Context(), sql);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<Cell> cells(1);
    // One row in hand shows that the server is sending the result, so the kill below strikes in
    // the middle of it.
    ASSERT_TRUE((*rows)->next());

    // Uses a second connection, since the first is busy with its unread result. The pattern is
    // anchored at the start, so this lookup, which begins with "SELECT id", does not find itself.
    // Threads already marked as killed are left out, and exactly one must remain.
    auto victim = fetchAll(db.dsn(), "SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT a.d AS " +
                                         column + " FROM digits%' AND command <> 'Killed'");
    ASSERT_TRUE(victim.ok()) << victim.error().message();
    ASSERT_EQ(victim->rows.size(), 1u);
    // The cell reads like "int:123"; cutting the four characters of "int:" leaves the number KILL
    // needs.
    const std::string id = victim->rows[0][0].substr(std::string_view("int:").size());
    ASSERT_TRUE(db.exec("KILL CONNECTION " + id));

    // What the socket already holds is read first.
    while ((*rows)->next()) ASSERT_FALSE((*rows)->scan(cells));
    const Error err = (*rows)->err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Lost connection to server during query");
    (*rows)->close();
  }
}

TEST_F(MySQLClientTest, AbandonedResultIsNotReadToTheEnd) {
  auto conn = mysql::open(db.dsn());
  ASSERT_TRUE(conn.ok());
  auto rows = (*conn)->query(Context(), hundredMillionRows);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_TRUE((*rows)->next());
  // Closing here must not fetch the remaining hundred million rows; if it
  // did, this test would run for minutes.
  (*rows)->close();
  auto again = (*conn)->query(Context(), "SELECT 8");
  ASSERT_TRUE(again.ok()) << again.error().message();
  std::vector<Cell> cells(1);
  ASSERT_TRUE((*again)->next());
  ASSERT_FALSE((*again)->scan(cells));
  EXPECT_EQ(show(cells[0]), "int:8");
}

TEST_F(MySQLClientTest, StatementsWithoutResultSetGiveNoRows) {
  for (bool text : {false, true}) {
    // DO evaluates its expression and returns no result set. That has to count as success with no
    // columns, not as an error.
    auto got = fetchAll(db.dsn(), "DO 1", {.textProtocol = text});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->columns.empty());
    EXPECT_TRUE(got->rows.empty());
  }
}

// Several results from one query: the first with columns is the one read,
// every later one is read to its end, and an error in any of them fails the
// query.
TEST_F(MySQLClientTest, MultipleResultsGiveTheFirstWithColumnsAndEveryError) {
  // The semicolons inside BEGIN ... END do not split the procedures, because the server parses the
  // whole text itself; DELIMITER is needed only in the command-line client. The two signalling
  // procedures fail after one and after two complete results, so their errors arrive only if the
  // reader goes past the first result.
  db.exec(
      "DROP TABLE IF EXISTS ms;"
      "CREATE TABLE ms (id INT);"
      "INSERT INTO ms VALUES (1),(2);"
      "DROP PROCEDURE IF EXISTS ms_rows;"
      "CREATE PROCEDURE ms_rows() BEGIN SELECT id FROM ms; END;"
      "DROP PROCEDURE IF EXISTS ms_rows_then_signal;"
      "CREATE PROCEDURE ms_rows_then_signal() BEGIN"
      " SELECT id FROM ms;"
      " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'after rows';"
      " END;"
      "DROP PROCEDURE IF EXISTS ms_two_then_signal;"
      "CREATE PROCEDURE ms_two_then_signal() BEGIN"
      " SELECT id FROM ms;"
      " SELECT id FROM ms;"
      " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'after two';"
      " END;");
  using RowsText = std::vector<std::vector<std::string>>;
  struct Case {
    const char* sql;
    bool multi;  // needs multiStatements=true
    std::vector<std::string> columns;
    RowsText rows;
    std::string err;  // how the error begins; none when empty
  };
  // The rest names the clause, in words that differ between server versions.
  const std::string unknownColumn = "Error 1054 (42S22): Unknown column 'nope' in ";
  // Statements without columns before the first SELECT are skipped: "DO 1; DO 2; SELECT id FROM
  // ms" gives the ids. In "SELECT 1; SELECT nope" the first result is good, yet the query fails
  // and its rows are not delivered. The CALL cases appear with and without multiStatements, since
  // a procedure can send several results from a single statement.
  const Case cases[] = {
      {"SET @x := 5; SELECT @x AS x, id FROM ms", true, {"x", "id"}, {{"int:5", "int:1"}, {"int:5", "int:2"}}, ""},
      {"DO 1; DO 2; SELECT id FROM ms", true, {"id"}, {{"int:1"}, {"int:2"}}, ""},
      {"SELECT 1 AS a; SELECT 2 AS b", true, {"a"}, {{"int:1"}}, ""},
      {"SELECT id FROM ms; SET @y := 1", true, {"id"}, {{"int:1"}, {"int:2"}}, ""},
      {"DO 1; DO 2", true, {}, {}, ""},
      {"SELECT 1; SELECT nope", true, {}, {}, unknownColumn},
      {"SELECT id FROM ms; SELECT id FROM ms; SELECT nope", true, {}, {}, unknownColumn},
      {"DO 1; SELECT nope; SELECT 1", true, {}, {}, unknownColumn},
      {"CALL ms_rows()", false, {"id"}, {{"int:1"}, {"int:2"}}, ""},
      {"CALL ms_rows()", true, {"id"}, {{"int:1"}, {"int:2"}}, ""},
      {"CALL ms_rows_then_signal()", false, {}, {}, "Error 1644 (45000): after rows"},
      {"CALL ms_rows_then_signal()", true, {}, {}, "Error 1644 (45000): after rows"},
      {"CALL ms_two_then_signal()", false, {}, {}, "Error 1644 (45000): after two"},
      {"CALL ms_two_then_signal()", true, {}, {}, "Error 1644 (45000): after two"},
  };
  for (const Case& c : cases) {
    for (bool text : {false, true}) {
      // A case with multi set therefore runs once, over text, and the others run over both
      // protocols.
      if (c.multi && !text) continue;  // multi-statement queries go as text
      SCOPED_TRACE(fmt::format("{} (multiStatements={}, text protocol={})", c.sql, c.multi, text));
      auto conn = mysql::open(db.dsn(c.multi ? "multiStatements=true" : ""), {.textProtocol = text});
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      auto got = fetchRows(**conn, c.sql);
      if (!c.err.empty()) {
        // EXPECT rather than ASSERT, so that a wrong outcome still lets the follow-up query below
        // run. The inner check keeps error() from being asked of a successful result.
        EXPECT_FALSE(got.ok());
        if (!got.ok()) {
          // rfind with position 0 can match only at the start, which makes this a prefix test.
          EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
        }
      } else if (got.ok()) {
        std::vector<std::string> names;
        for (const Column& col : got->columns) names.push_back(col.name);
        EXPECT_EQ(names, c.columns);
        EXPECT_EQ(got->rows, c.rows);
      } else {
        ADD_FAILURE() << got.error().message();
      }
      // The connection serves the next query whatever came before.
      auto after = fetchRows(**conn, "SELECT 7");
      // A result left unread on the connection would make this query fail or return foreign rows.
      // ok() comes first because rows exist only on success.
      EXPECT_TRUE(after.ok() && after->rows == RowsText{{"int:7"}})
          << (after.ok() ? "other rows" : after.error().message());
    }
  }
}

TEST_F(MySQLClientTest, DeadlineEndsTheReadingOfALaterResult) {
  auto [ctx, cancel] = withTimeout(Context(), 300ms);
  // The first result is complete at once, so the time is spent reading through the 10^8 rows of
  // the second. The deadline has to interrupt that reading too, although those rows would be
  // thrown away.
  auto got = fetchAll(db.dsn("multiStatements=true"), std::string("SELECT 1; ") + hundredMillionRows, {}, ctx);
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context deadline exceeded");
}

TEST_F(MySQLClientTest, PingReachesTheServer) {
  auto conn = mysql::open(db.dsn());
  ASSERT_TRUE(conn.ok());
  // False means no error, so the server answered; the wrong password below must give an error from
  // the same call.
  EXPECT_FALSE((*conn)->ping());
  auto bad = mysql::open(fmt::format("velto:nope@tcp(127.0.0.1:{})/velto", db.port()));
  ASSERT_TRUE(bad.ok());  // opening reads only the string
  EXPECT_TRUE((*bad)->ping());
}

TEST_F(MySQLClientTest, ServerVersionIsTheServersOwn) {
  auto got = fetchAll(db.dsn(), "SELECT VERSION()");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->rows.size(), 1u);
  auto conn = mysql::open(db.dsn());
  ASSERT_TRUE(conn.ok());
  auto version = (*conn)->serverVersion();
  ASSERT_TRUE(version.ok()) << version.error().message();
  // Compared in full with what VERSION() returns, so a shortened or prefixed version string would
  // fail here.
  EXPECT_EQ(got->rows[0][0], "bytes:" + *version);
  EXPECT_NE(version->find("MariaDB"), std::string::npos) << *version;

  auto bad = mysql::open(fmt::format("velto:nope@tcp(127.0.0.1:{})/velto", db.port()));
  ASSERT_TRUE(bad.ok());
  // Asking for the version needs a login, so a wrong password has to come back as an error and not
  // as an empty version.
  EXPECT_FALSE((*bad)->serverVersion().ok());
}

TEST_F(MySQLClientTest, UnixSocket) {
  // Connects through the socket file in the server's own directory, so no port appears in the
  // string.
  auto got = fetchAll(fmt::format("{}:{}@unix({}/mysqld.sock)/velto", MariaDbServer::user, MariaDbServer::password,
                                  db.dir()),
                      "SELECT 42");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->rows.at(0).at(0), "int:42");
}

TEST_F(MySQLClientTest, TlsRequiredButNotOffered) {
  // The test server has no certificate: tls=true must fail, preferred falls
  // back to a plain connection.
  EXPECT_FALSE(fetchAll(db.dsn("tls=true"), "SELECT 1").ok());
  // skip-verify drops the check of the certificate but still demands encryption, so it must fail
  // as well instead of continuing in plain text.
  auto skip = fetchAll(db.dsn("tls=skip-verify"), "SELECT 1");
  ASSERT_FALSE(skip.ok());
  EXPECT_EQ(skip.error().message(), "TLS requested but server does not support TLS");
  auto got = fetchAll(db.dsn("tls=preferred"), "SELECT 1");
  EXPECT_TRUE(got.ok()) << got.error().message();
}

}  // namespace
}  // namespace velto::db
