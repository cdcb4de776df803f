/*
 * Table-driven checks of parseDSN, which turns a MySQL connection string into a config, and of
 * parseGoDuration, which reads durations in Go's notation. A table pairs inputs with the fields,
 * mode, duration or exact error message they must give, and a loop feeds the rows to the parser.
 * Both functions return a result that holds either a value or an error, so the tests assert ok()
 * before they read one or the other. The tests share no state and can run in any order.
 */
#include "db/mysql_dsn.h"

#include <gtest/gtest.h>

namespace velto::db::mysql {
namespace {

using namespace std::chrono_literals;

// One row of the splitting table. A part the string leaves out is expected as an empty string, not
// a null pointer, because the fields are compared as text with those of the config.
struct DsnCase {
  const char* dsn;
  const char* user;
  const char* passwd;
  const char* net;
  const char* host;  // tcp host, or the socket path for unix
  // Compared only when the parsed net is not unix, so the 0 in the socket row is just a filler.
  unsigned port;
  const char* dbName;
};

TEST(MySQLDsnTest, SplitsCredentialsAddressAndDatabase) {
  const DsnCase cases[] = {
      {"user:pass@tcp(db.example:3307)/sales?parseTime=true", "user", "pass", "tcp", "db.example", 3307, "sales"},
      // The last "@" before the last "/" ends the credentials; a password may
      // hold "@", ":" and "/".
      {"user:p@ss:w/rd@tcp(h)/db", "user", "p@ss:w/rd", "tcp", "h", 3306, "db"},
      {"user@tcp(h:1)/db", "user", "", "tcp", "h", 1, "db"},
      {"u:p@tcp([::1]:3308)/db", "u", "p", "tcp", "::1", 3308, "db"},
      {"u:p@/db", "u", "p", "tcp", "127.0.0.1", 3306, "db"},
      {"/db", "", "", "tcp", "127.0.0.1", 3306, "db"},
      {"", "", "", "tcp", "127.0.0.1", 3306, ""},
      {"u:p@tcp(h:3306)/", "u", "p", "tcp", "h", 3306, ""},
      {"u:p@unix(/run/mysqld/mysqld.sock)/db", "u", "p", "unix", "/run/mysqld/mysqld.sock", 0, "db"},
      {"u:p@tcp(h)/my%20db", "u", "p", "tcp", "h", 3306, "my db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto cfg = parseDSN(c.dsn);
    // ASSERT leaves the whole test at the first string that fails to parse, since there would be
    // no config to read below.
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->passwd, c.passwd);
    EXPECT_EQ(cfg->net, c.net);
    // A socket path is checked in addr, a tcp address in its separate host and port.
    if (cfg->net == "unix") {
      EXPECT_EQ(cfg->addr, c.host);
    } else {
      EXPECT_EQ(cfg->host, c.host);
      EXPECT_EQ(cfg->port, c.port);
    }
    EXPECT_EQ(cfg->dbName, c.dbName);
  }
}

TEST(MySQLDsnTest, ReadsParameters) {
  auto cfg = parseDSN(
      "u:p@tcp(h)/db?parseTime=1&loc=Europe%2FPrague&charset=latin1,utf8mb4&collation=utf8mb4_unicode_ci"
      "&timeout=1m30s&readTimeout=500ms&writeTimeout=2s&tls=skip-verify&multiStatements=true"
      "&sql_mode=%27ANSI_QUOTES%27&wait_timeout=60&broken");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_TRUE(cfg->parseTime);
  EXPECT_EQ(cfg->loc.name(), "Europe/Prague");
  // The list is split at the comma and keeps its order. The extra parentheses stop the macro from
  // taking the comma inside the braces as an argument separator.
  EXPECT_EQ(cfg->charsets, (std::vector<std::string>{"latin1", "utf8mb4"}));
  EXPECT_EQ(cfg->collation, "utf8mb4_unicode_ci");
  EXPECT_EQ(cfg->timeout, std::chrono::nanoseconds(90s));
  EXPECT_EQ(cfg->readTimeout, std::chrono::nanoseconds(500ms));
  EXPECT_EQ(cfg->writeTimeout, std::chrono::nanoseconds(2s));
  EXPECT_EQ(cfg->tls, TlsMode::SkipVerify);
  EXPECT_TRUE(cfg->multiStatements);
  // Unknown parameters become session variables, unescaped, in order; an
  // item without "=" is ignored.
  const std::vector<std::pair<std::string, std::string>> params{{"sql_mode", "'ANSI_QUOTES'"},
                                                                {"wait_timeout", "60"}};
  // Comparing the whole list also proves that known parameters such as tls do not end up among the
  // session variables.
  EXPECT_EQ(cfg->params, params);
}

TEST(MySQLDsnTest, TlsWords) {
  // The upper-case PREFERRED shows that case is ignored for that word, and the last row, which has
  // no tls parameter, pins the default to Off.
  const std::pair<const char*, TlsMode> cases[] = {
      {"tls=true", TlsMode::Verify},           {"tls=1", TlsMode::Verify},
      {"tls=false", TlsMode::Off},             {"tls=skip-verify", TlsMode::SkipVerify},
      {"tls=PREFERRED", TlsMode::Preferred},   {"parseTime=true", TlsMode::Off},
  };
  for (const auto& [params, mode] : cases) {
    auto cfg = parseDSN(std::string("u:p@tcp(h)/db?") + params);
    ASSERT_TRUE(cfg.ok()) << params;
    EXPECT_EQ(cfg->tls, mode) << params;
  }
}

TEST(MySQLDsnTest, RejectsMalformedStrings) {
  // Messages are compared in full, so a change of wording breaks this test.
  const std::pair<const char*, const char*> cases[] = {
      {"u:p@tcp(h:1)db", "invalid DSN: missing the slash separating the database name"},
      {"u:p@tcp(h:1/db", "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:p@tcp(h:1)x/db", "invalid DSN: did you forget to escape a param value?"},
      {"u:p@udp(h)/db", "unknown network udp"},
      {"u:p@pipe/db", "default addr for network 'pipe' unknown"},
      {"u:p@tcp(h:99999)/db", "address h:99999: invalid port"},
      {"u:p@tcp(h)/db?parseTime=yes", "invalid bool value: yes"},
      {"u:p@tcp(h)/db?loc=Nowhere%2FLand", "unknown time zone Nowhere/Land"},
      {"u:p@tcp(h)/db?timeout=5", "time: missing unit in duration \"5\""},
      {"u:p@tcp(h)/db?timeout=5y", "time: unknown unit \"y\" in duration \"5y\""},
      {"u:p@tcp(h)/db?readTimeout=fast", "time: invalid duration \"fast\""},
      {"u:p@tcp(h)/db?tls=custom", "invalid value / unknown config name: custom"},
      {"u:p@tcp(h)/db?sql_mode=%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& [dsn, message] : cases) {
    auto cfg = parseDSN(dsn);
    ASSERT_FALSE(cfg.ok()) << dsn;
    EXPECT_EQ(cfg.error().message(), message) << dsn;
  }
}

TEST(MySQLDsnTest, ErrorsNeverCarryThePassword) {
  // Fails for the same reason as the ")x" row above, but with a password distinctive enough to
  // search for in the message.
  auto cfg = parseDSN("u:s3cret-pw@tcp(h:1)x/db");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().find("s3cret-pw"), std::string::npos);
}

TEST(MySQLDsnTest, GoDurations) {
  // Units add up: 1h2m3s is 3600 + 120 + 3 = 3723s. A bare 0 needs no unit, and the bytes C2 B5
  // are the micro sign in UTF-8.
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"0", 0ns},         {"30s", 30s},        {"1.5s", 1500ms},  {"1h2m3s", 3723s},
      {"250ms", 250ms},   {"10us", 10us},      {"-2s", -2s},      {"+1m", 60s},
      {".5s", 500ms},     {"1\xC2\xB5s", 1us}, {"100ns", 100ns},
      // The whole range of Go's Duration, the most negative one included.
      {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds::min()},
      {"0.1h", 360s},     {"1.000000001s", 1000000001ns},
  };
  for (const auto& [text, want] : cases) {
    auto d = parseGoDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().message();
    EXPECT_EQ(*d, want) << text;
  }
  // One nanosecond past either end must fail rather than wrap around. In "1.s5" the part "1.s" is
  // complete, but the 5 after it has no unit.
  for (const char* bad : {"", "s", "1.s5", "-", "1e3s", "2562047h47m16.854775808s", "-2562047h47m16.854775809s",
                          "9223372036854775808ns", "99999999999999999999h", "."}) {
    EXPECT_FALSE(parseGoDuration(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace velto::db::mysql
