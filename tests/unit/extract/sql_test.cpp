/*
 * Checks the way from a SQL query to JSON lines in three layers: converting one cell, encoding one
 * row, and running a whole extraction. Whole extractions run first against a scripted client,
 * where a Script sets what fails and notes the calls made, and then through the real clients
 * against a MariaDB server, a missing Access file and a fake TDS server. Written lines end up in a
 * CollectingSink, so a test can compare both the returned error and what was written before it.
 * Error texts are mostly compared in full, so a change of wording in the extractor has to be
 * repeated here.
 */
#include "extract/sql.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "db/ado_rules.h"
#include "db/fake_tds_server.h"
#include "db/mariadb_server.h"
#include "db/mysql_client.h"

namespace velto {
namespace {

using db::Cell;
using db::Column;
using db::ScanKind;

// Collects log lines (without their time prefix) for the duration of a test.
class LogCapture {
 public:
  // The sink is shared by the whole process and holds a pointer to this object, so a capture must
  // stay where it was built and must exist before the call whose log lines are wanted.
  LogCapture() {
    log::setSink([this](std::string_view line) {
      std::string s(line);
      // "2006/01/02 15:04:05 " is twenty characters.
      lines.push_back(s.size() >= 20 ? s.substr(20) : s);
    });
  }
  // Takes the sink away while lines still exists: the destructor body runs before the members are
  // destroyed, so a later log call cannot write into a dead vector.
  ~LogCapture() { log::setSink({}); }
  std::vector<std::string> lines;
};

// Puts the kind in front of the value, so that text and bytes with equal content compare as
// different: "text:abc" against "bytes:abc". Floats go through std::to_string, which prints six
// decimals, hence 1.5 gives "float:1.500000". A time shows its kind alone.
std::string describe(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Null:
      return "null";
    case Cell::Kind::Int:
      return "int:" + std::to_string(c.i);
    case Cell::Kind::Uint:
      return "uint:" + std::to_string(c.u);
    case Cell::Kind::Float:
      return "float:" + std::to_string(c.f);
    case Cell::Kind::Bool:
      return c.b ? "bool:true" : "bool:false";
    case Cell::Kind::Text:
      return "text:" + std::string(c.s);
    case Cell::Kind::Bytes:
      return "bytes:" + std::string(c.s);
    case Cell::Kind::Time:
      return "time";
  }
  // Reached just for a kind outside the enumeration; the switch has no default, so a compiler can
  // still warn when a new kind is added.
  return "?";
}

// The first three groups are stored with their low byte first and are reversed for printing: 00 11
// 22 33 becomes 33221100, 44 55 becomes 5544 and 66 77 becomes 7766. The last eight bytes keep
// their order.
TEST(ConvertByteArrayToGUIDTest, SqlServerByteOrder) {
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  const std::string bytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  EXPECT_EQ(ConvertByteArrayToGUID(bytes), "33221100-5544-7766-8899-aabbccddeeff");
  // Bytes below 0x10 show that a digit pair keeps its leading zero: 0x01 is printed as 01.
  const std::string mixed("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
  EXPECT_EQ(ConvertByteArrayToGUID(mixed), "04030201-0605-0807-090a-0b0c0d0e0f10");
  // A GUID has exactly 16 bytes. Lengths of 15, 17 and 0 give an empty string instead of an error,
  // so a caller has to test for that.
  EXPECT_EQ(ConvertByteArrayToGUID(bytes.substr(0, 15)), "");
  EXPECT_EQ(ConvertByteArrayToGUID(bytes + "x"), "");
  EXPECT_EQ(ConvertByteArrayToGUID(""), "");
}

// The cases pin the conversion rules and which one wins when two could apply. The bytes "aGVsbG8="
// show it best: in a VARCHAR column the rule by type name comes first and keeps them as written,
// while in an NVARCHAR column the text kind decodes them as base64 to "hello". The driver name
// matters for the GUID cases: the same 16 bytes become text for sqlserver and stay bytes for mssql
// and adodb.
TEST(ParseValueTest, RulesInOrder) {
  const std::string guid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  struct Case {
    const char* what;
    const char* driver;
    Column column;
    Cell value;
    // In the form that describe() returns. It is a std::string because the GUID cases hold a zero
    // byte, at which a plain C string would be cut short.
    std::string want;
  };
  const Case cases[] = {
      {"null under any rule", "sqlserver", {"c", "VARCHAR", ScanKind::Text}, Cell::null(), "null"},
      {"64-bit integer kind keeps a number", "mssql", {"c", "BIGINT", ScanKind::Int64}, Cell::integer(-5), "int:-5"},
      {"INT by name keeps even bytes", "mysql", {"c", "INT", ScanKind::Text}, Cell::bytes("42"), "bytes:42"},
      {"integer kind keeps bytes", "mysql", {"c", "BIGINT", ScanKind::Int64}, Cell::bytes("7"), "bytes:7"},
      {"float kind keeps a float", "mssql", {"c", "FLOAT", ScanKind::Float64}, Cell::floating(1.5),
       "float:1.500000"},
      {"float kind keeps bytes", "mssql", {"c", "FLOAT", ScanKind::Float64}, Cell::bytes("1.5"), "bytes:1.5"},
      {"VARCHAR bytes become text", "mysql", {"c", "VARCHAR", ScanKind::Bytes}, Cell::bytes("abc"), "text:abc"},
      {"DECIMAL bytes become text", "mssql", {"c", "DECIMAL", ScanKind::Bytes}, Cell::bytes("12.50"),
       "text:12.50"},
      {"DATETIME text stays text", "mysql", {"c", "DATETIME", ScanKind::Other}, Cell::text("2024-01-02 03:04:05"),
       "text:2024-01-02 03:04:05"},
      {"VARCHAR by name wins over the text kind", "mssql", {"c", "VARCHAR", ScanKind::Text},
       Cell::bytes("aGVsbG8="), "text:aGVsbG8="},
      {"named rule keeps other values", "mysql", {"c", "DECIMAL", ScanKind::Bytes}, Cell::integer(3), "int:3"},
      {"text kind keeps text", "mssql", {"c", "NVARCHAR", ScanKind::Text}, Cell::text("a<b"), "text:a<b"},
      {"text kind decodes base64 bytes", "mssql", {"c", "NVARCHAR", ScanKind::Text}, Cell::bytes("aGVsbG8="),
       "text:hello"},
      {"line breaks inside base64 are skipped", "mssql", {"c", "NTEXT", ScanKind::Text},
       Cell::bytes("aGVs\r\nbG8="), "text:hello"},
      {"base64 without padding is not base64", "mssql", {"c", "NTEXT", ScanKind::Text}, Cell::bytes("aGVsbG8"),
       "text:aGVsbG8"},
      {"too much padding is not base64", "mssql", {"c", "NTEXT", ScanKind::Text}, Cell::bytes("aGVsbG8=="),
       "text:aGVsbG8=="},
      {"data after padding is not base64", "mssql", {"c", "NTEXT", ScanKind::Text}, Cell::bytes("aG==bG8="),
       "text:aG==bG8="},
      {"plain words stay as they are", "mssql", {"c", "NTEXT", ScanKind::Text}, Cell::bytes("hello world"),
       "text:hello world"},
      {"a word that happens to be base64 is decoded", "mssql", {"c", "NTEXT", ScanKind::Text}, Cell::bytes("Zm9v"),
       "text:foo"},
      {"empty bytes decode to empty text", "mssql", {"c", "NTEXT", ScanKind::Text}, Cell::bytes(""), "text:"},
      {"GUID text for sqlserver", "sqlserver", {"c", "UNIQUEIDENTIFIER", ScanKind::Bytes}, Cell::bytes(guid),
       "text:33221100-5544-7766-8899-aabbccddeeff"},
      {"GUID bytes stay for mssql", "mssql", {"c", "UNIQUEIDENTIFIER", ScanKind::Bytes}, Cell::bytes(guid),
       "bytes:" + guid},
      {"GUID bytes stay for adodb", "adodb", {"c", "UNIQUEIDENTIFIER", ScanKind::Bytes}, Cell::bytes(guid),
       "bytes:" + guid},
      {"byte kind gives text", "mssql", {"c", "VARBINARY", ScanKind::Bytes}, Cell::bytes("\x01z"),
       "text:\x01z"},
      {"byte kind keeps other values", "mssql", {"c", "VARBINARY", ScanKind::Bytes}, Cell::integer(1), "int:1"},
      {"other kinds are unchanged", "mssql", {"c", "BIT", ScanKind::Other}, Cell::boolean(true), "bool:true"},
      {"bytes of another kind stay bytes", "adodb", {"c", "ADBINARY", ScanKind::Other}, Cell::bytes("\x01"),
       "bytes:\x01"},
      {"a column without a kind keeps its value's kind", "mssql", {"c", "SQL_VARIANT", ScanKind::None},
       Cell::text("v"), "text:v"},
  };
  for (const auto& c : cases) {
    // New for each case, so nothing left by an earlier conversion can reach this one, and declared
    // ahead of the call so that it outlives the cell that comes back.
    std::string scratch;
    EXPECT_EQ(describe(ParseValue(c.driver, c.column, c.value, scratch)), c.want) << c.what;
  }
}

// A number in a text column is no failure: the cell comes back unchanged and a message names the
// column and its type. Comparing the whole vector also proves that exactly one line was logged.
TEST(ParseValueTest, NonTextInTextColumnIsLoggedAndKept) {
  LogCapture capture;
  std::string scratch;
  const Cell out = ParseValue("mssql", {"Amount", "NVARCHAR", ScanKind::Text}, Cell::integer(12), scratch);
  EXPECT_EQ(describe(out), "int:12");
  EXPECT_EQ(capture.lines, std::vector<std::string>{"Column Amount is not a string type: NVARCHAR\n"});
}

// Encodes rows of one result set through the row encoder.
std::string encodeRows(std::string_view driver, const std::vector<Column>& cols,
                       const std::vector<std::vector<Cell>>& rows, Error* err = nullptr) {
  // The encoder is built once per result set from the driver and the columns, and then takes the
  // rows one by one.
  RowEncoder enc(driver, cols);
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    Error e = enc.encode(row, line);
    if (e) {
      // The failing row is dropped and the rows before it are returned. err is written on failure
      // alone, so a caller that passes a default Error can tell success by its staying empty.
      if (err) *err = e;
      return out;
    }
    out += line;
  }
  return out;
}

// Keys are ordered by their bytes, not by a locale: the empty name, then Z (0x5A), a (0x61), b,
// and the name starting with 0xC3 last. The column b occurs twice and the later one wins whatever
// it holds: in the second row the first b is 6 and the second is null, and the result is null.
TEST(RowEncoderTest, KeysInByteOrderLaterDuplicateWins) {
  const std::vector<Column> cols{{"b", "INT", ScanKind::Int64},
                                 {"a", "INT", ScanKind::Int64},
                                 {"b", "VARCHAR", ScanKind::Bytes},
                                 {"\xc3\xa1", "INT", ScanKind::Int64},
                                 {"Z", "INT", ScanKind::Int64},
                                 {"", "INT", ScanKind::Int64}};
  const std::string out = encodeRows(
      "mssql", cols,
      {{Cell::integer(1), Cell::integer(2), Cell::bytes("x"), Cell::integer(3), Cell::integer(4), Cell::integer(5)},
       {Cell::integer(6), Cell::null(), Cell::null(), Cell::null(), Cell::null(), Cell::null()}});
  EXPECT_EQ(out,
            "{\"\":5,\"Z\":4,\"a\":2,\"b\":\"x\",\"\xc3\xa1\":3}\n"
            "{\"\":null,\"Z\":null,\"a\":null,\"b\":null,\"\xc3\xa1\":null}\n");
}

TEST(RowEncoderTest, RendersEveryValueKind) {
  db::Time t;
  t.year = 2024;
  t.month = 1;
  t.day = 2;
  t.hour = 3;
  t.minute = 4;
  t.second = 5;
  // 120,000,000 ns is 0.12 s and is printed as .12 without trailing zeros; the offset of 3600 s is
  // printed as +01:00.
  t.nanos = 120000000;
  t.offsetSeconds = 3600;
  // The same moment of the day without a fraction and without an offset: no decimal point is
  // printed, and the zone is written as Z.
  db::Time utc = t;
  utc.nanos = 0;
  utc.offsetSeconds = 0;
  // The names start with a_ to m_, so sorting the keys leaves them in the order declared here and
  // the expected line can be read side by side with this list.
  const std::vector<Column> cols{
      {"a_int", "BIGINT", ScanKind::Int64},      {"b_uint", "UNSIGNED BIGINT", ScanKind::Other},
      {"c_float", "FLOAT", ScanKind::Float64},   {"d_big", "FLOAT", ScanKind::Float64},
      {"e_small", "FLOAT", ScanKind::Float64},   {"f_bool", "BIT", ScanKind::Other},
      {"g_text", "NVARCHAR", ScanKind::Text},    {"h_bytes", "ADBINARY", ScanKind::Other},
      {"i_time", "DATETIME2", ScanKind::Other},  {"j_utc", "DATE", ScanKind::Other},
      {"k_<&>", "NVARCHAR", ScanKind::Text},     {"l_empty", "ADBINARY", ScanKind::Other},
      {"m_bad", "VARCHAR", ScanKind::Bytes},
  };
  // The two integer limits would lose digits on a detour through double, so they prove that
  // integers are printed directly. 1e21 and 1e-7 show the exponent form, without a padded 1e-07.
  // The text cell mixes characters that must be escaped, among them U+2028 and the HTML
  // characters, with a letter that stays as UTF-8.
  const std::string out = encodeRows(
      "mssql", cols,
      {{Cell::integer(std::numeric_limits<std::int64_t>::min()),
        Cell::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), Cell::floating(0.1),
        Cell::floating(1e21), Cell::floating(1e-7), Cell::boolean(false),
        Cell::text("q\"b\\n\n\t\x01<>&\xe2\x80\xa8 \xc5\xbe"), Cell::bytes(std::string_view("\x00\xff", 2)), Cell::time(t),
        Cell::time(utc), Cell::text("x"), Cell::bytes(""), Cell::bytes("a\xffz")}});
  EXPECT_EQ(out,
            "{\"a_int\":-9223372036854775808,\"b_uint\":18446744073709551615,\"c_float\":0.1,"
            "\"d_big\":1e+21,\"e_small\":1e-7,\"f_bool\":false,"
            "\"g_text\":\"q\\\"b\\\\n\\n\\t\\u0001\\u003c\\u003e\\u0026\\u2028 \xc5\xbe\","
            "\"h_bytes\":\"AP8=\",\"i_time\":\"2024-01-02T03:04:05.12+01:00\","
            "\"j_utc\":\"2024-01-02T03:04:05Z\",\"k_\\u003c\\u0026\\u003e\":\"x\",\"l_empty\":\"\","
            "\"m_bad\":\"a\\ufffdz\"}\n");
}

// JSON has no notation for NaN or the infinities, and the time format has room for four digits of
// year. Such a value fails the whole row rather than being replaced by null.
TEST(RowEncoderTest, UnencodableValuesFailTheRow) {
  db::Time far;
  // The first year past the accepted range, which ends at 9999.
  far.year = 10000;
  const std::vector<std::pair<Cell, std::string>> cases{
      {Cell::floating(std::nan("")), "json: unsupported value: NaN"},
      {Cell::floating(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Cell::floating(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
      {Cell::time(far),
       "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"},
  };
  for (const auto& [cell, message] : cases) {
    Error err;
    // Kind Other lets the cell through the conversion unchanged, so the error comes from the
    // encoder. Were the row accepted, err would stay empty and the comparison below would fail.
    encodeRows("mssql", {{"v", "X", ScanKind::Other}}, {{cell}}, &err);
    EXPECT_EQ(err.message(), message);
  }
}

// ---------------------------------------------------------------------------
// ExecuteSQL against a scripted client.

struct Script {
  // What the client does; every call is recorded.
  Error openError;
  // Selects the failure by itself, so openError is looked at when this is set and ignored
  // otherwise.
  bool openFails = false;
  // Optional, to keep "no error" apart from an error whose text is empty; the ADO tests depend on
  // that difference.
  std::optional<Error> pingError;
  // The statement must match to the letter. One that is not listed here succeeds and returns the
  // scripted rows, and that includes the ADO test query SELECT 1.
  std::map<std::string, Error> queryErrors;  // by statement text
  // These are returned at different moments: the first two when the columns are asked for,
  // scanError on the first scan, and iterError from err(), which does not depend on how many rows
  // were read.
  std::optional<Error> columnsError, typesError, scanError, iterError;
  std::vector<Column> columns;
  // A row needs at least as many cells as scan() is asked to fill, since the count comes from the
  // caller and is not checked against the row.
  std::vector<std::vector<Cell>> rows;
  std::function<void()> onQuery;  // runs inside query()

  // Holds open, ping, query with its text, and the two kinds of close, in the order they happened.
  // Reading columns and rows leaves no entry.
  std::vector<std::string> calls;
  std::string openedDriver;
  int closedRows = 0;
  // Goes up when a connection is built and down when it is destroyed, so zero after a run means
  // that no handle was left open, on failure paths too.
  int liveConns = 0;
};

// Plays back the rows of a Script. It keeps a reference, so the Script must outlive it; the
// reading position is its own, so each query starts again at the first row.
class ScriptedRows : public db::Rows {
 public:
  explicit ScriptedRows(Script& s) : s_(s) {}
  // Dropping the rows without an explicit close still leaves its entry in the call list.
  ~ScriptedRows() override { close(); }
  Result<std::vector<std::string>> columns() override {
    if (s_.columnsError) return *s_.columnsError;
    std::vector<std::string> names;
    for (const auto& c : s_.columns) names.push_back(c.name);
    return names;
  }
  Result<std::vector<Column>> columnTypes() override {
    if (s_.typesError) return *s_.typesError;
    return s_.columns;
  }
  bool next() override {
    // next_ counts the rows handed out, so the current row is at next_ - 1. With two rows it goes
    // 0, 1, 2, and the third call returns false without moving it.
    if (next_ < s_.rows.size()) {
      ++next_;
      return true;
    }
    return false;
  }
  Error scan(std::span<Cell> cells) override {
    if (s_.scanError) return *s_.scanError;
    // Valid after a next() that returned true; before the first one the index would wrap around
    // below zero.
    const auto& row = s_.rows[next_ - 1];
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = row[i];
    return {};
  }
  Error err() override { return s_.iterError.value_or(Error()); }
  void close() override {
    // Closing twice is allowed: an explicit close followed by the destructor gives one "close
    // rows" entry, which the tests of call order rely on.
    if (!closed_) {
      closed_ = true;
      ++s_.closedRows;
      s_.calls.push_back("close rows");
    }
  }

 private:
  Script& s_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// A connection that does what the Script says. Its lifetime is what the tests watch: the
// constructor and destructor keep liveConns, and the destructor adds "close conn".
class ScriptedConn : public db::Conn {
 public:
  explicit ScriptedConn(Script& s) : s_(s) { ++s_.liveConns; }
  ~ScriptedConn() override {
    --s_.liveConns;
    s_.calls.push_back("close conn");
  }
  Error ping() override {
    s_.calls.push_back("ping");
    return s_.pingError.value_or(Error());
  }
  // The context is ignored, so this client does not notice a deadline itself. A timeout reported
  // by a test with it must therefore come from the extractor looking at the context.
  Result<std::unique_ptr<db::Rows>> query(const Context&, std::string_view sql) override {
    // Noted before the lookup of errors, so a statement that fails is in the call list too.
    s_.calls.push_back("query " + std::string(sql));
    if (s_.onQuery) s_.onQuery();
    if (auto it = s_.queryErrors.find(std::string(sql)); it != s_.queryErrors.end()) return it->second;
    return std::unique_ptr<db::Rows>(std::make_unique<ScriptedRows>(s_));
  }

 private:
  Script& s_;
};

// The opener keeps a reference to the Script and ignores the connection string. It notes the
// driver name it is given, which can differ from the one the caller asked for, as with pohoda and
// adodb.
db::Opener scriptedOpener(Script& s) {
  return [&s](std::string_view driver, std::string_view) -> Result<std::unique_ptr<db::Conn>> {
    s.openedDriver = std::string(driver);
    s.calls.push_back("open");
    // Returns before a connection exists, so a failed open leaves liveConns at zero and adds no
    // "close conn".
    if (s.openFails) return s.openError;
    return std::unique_ptr<db::Conn>(std::make_unique<ScriptedConn>(s));
  };
}

class CollectingSink : public LineSink {
 public:
  Error write(std::string_view line) override {
    // failAfter is the number of lines accepted: with 1, the first write succeeds and the second
    // is refused. A refused line is not stored, so lines.size() stays at that number.
    if (failAfter && lines.size() >= *failAfter) return Error::make("io: read/write on closed pipe");
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
  std::optional<std::size_t> failAfter;
};

// Runs the extractor with the scripted client instead of a real driver. The default context has no
// deadline, so tests that are not about time can leave it out.
Error run(Script& s, std::string_view driver, std::string_view query, CollectingSink& sink,
          const Context& ctx = Context()) {
  return executeSQLWith(scriptedOpener(s), ctx, driver, "conn", query, sink);
}

// A real failure without any text, unlike a default Error, which means success. The extractor has
// to answer it with a message of its own, since the usual prefix would be followed by nothing.
const Error emptyError = Error::make("");

TEST(ExecuteSQLTest, WritesOneLinePerRowAndClosesEverything) {
  Script s;
  s.columns = {{"name", "VARCHAR", ScanKind::Bytes}, {"id", "INT", ScanKind::Int64}};
  s.rows = {{Cell::bytes("a<b"), Cell::integer(1)}, {Cell::null(), Cell::integer(2)}};
  CollectingSink sink;
  EXPECT_FALSE(run(s, "mysql", "SELECT name, id FROM t", sink));
  // The columns come as name, id and the keys leave as id, name, because the encoder sorts them.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"{\"id\":1,\"name\":\"a\\u003cb\"}\n",
                                                  "{\"id\":2,\"name\":null}\n"}));
  // No ADO checks for other drivers; the result set closes before the handle.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "query SELECT name, id FROM t", "close rows",
                                               "close conn"}));
  EXPECT_EQ(s.liveConns, 0);
}

TEST(ExecuteSQLTest, EmptyResultWritesNothing) {
  Script s;
  s.columns = {{"a", "INT", ScanKind::Int64}};
  CollectingSink sink;
  // No rows is a success without output; there is no header line and no empty object.
  EXPECT_FALSE(run(s, "sqlserver", "SELECT a FROM t WHERE 1=0", sink));
  EXPECT_TRUE(sink.lines.empty());
}

TEST(ExecuteSQLTest, PohodaIsServedByTheAdoClientButConvertsAsPohoda) {
  Script s;
  s.columns = {{"g", "UNIQUEIDENTIFIER", ScanKind::Bytes}};
  // Sixteen bytes, the length of a GUID, so that the conversion made for sqlserver would have
  // applied here if the driver name were the deciding one.
  s.rows = {{Cell::bytes("0123456789abcdef")}};
  CollectingSink sink;
  EXPECT_FALSE(run(s, "pohoda", "SELECT g FROM t", sink));
  EXPECT_EQ(s.openedDriver, "adodb");
  // ParseValue sees "pohoda": GUID bytes stay bytes, written as base64.
  EXPECT_EQ(sink.lines, std::vector<std::string>{"{\"g\":\"MDEyMzQ1Njc4OWFiY2RlZg==\"}\n"});
  // Entry 0 is the open. The ping and the test query at 1 and 2 are the ADO checks that run before
  // the real statement.
  EXPECT_EQ(s.calls[1], "ping");
  EXPECT_EQ(s.calls[2], "query SELECT 1");
}

// Each step of an extraction puts its own prefix before the client's error. The driver is mysql,
// so the two texts that would trigger Access advice for an ADO driver are passed on here as
// ordinary query errors.
TEST(ExecuteSQLTest, StepFailuresAndTheirTexts) {
  struct Case {
    const char* what;
    // Runs after the defaults of the loop are in place, so a case changes just what it needs. The
    // marshal case, for example, replaces the two good rows with one good row and one holding NaN.
    std::function<void(Script&, CollectingSink&)> setUp;
    std::string want;
  };
  const Case cases[] = {
      {"open",
       [](Script& s, CollectingSink&) {
         s.openFails = true;
         s.openError = Error::make("invalid DSN: missing the slash separating the database name");
       },
       "error opening database connection: invalid DSN: missing the slash separating the database name"},
      {"query", [](Script& s, CollectingSink&) { s.queryErrors["Q"] = Error::make("Error 1146: no table"); },
       "error executing query: Error 1146: no table"},
      {"query with empty error", [](Script& s, CollectingSink&) { s.queryErrors["Q"] = emptyError; },
       "database query failed with empty error (check driver compatibility)"},
      {"non-ADO error naming a provider",
       [](Script& s, CollectingSink&) { s.queryErrors["Q"] = Error::make("Provider cannot be found"); },
       "error executing query: Provider cannot be found"},
      {"non-ADO error with expected arguments",
       [](Script& s, CollectingSink&) { s.queryErrors["Q"] = Error::make("expected 2 arguments"); },
       "error executing query: expected 2 arguments"},
      {"columns", [](Script& s, CollectingSink&) { s.columnsError = Error::make("gone"); },
       "error getting columns: gone"},
      {"column types", [](Script& s, CollectingSink&) { s.typesError = Error::make("odd type"); },
       "error getting column types: odd type"},
      {"scan", [](Script& s, CollectingSink&) { s.scanError = Error::make("bad cell"); },
       "error scanning row: bad cell"},
      {"marshal",
       [](Script& s, CollectingSink&) { s.rows = {{Cell::integer(1)}, {Cell::floating(std::nan(""))}}; },
       "error marshaling result to JSON: json: unsupported value: NaN"},
      {"write", [](Script&, CollectingSink& sink) { sink.failAfter = 1; },
       "error writing JSON line: io: read/write on closed pipe"},
      {"iteration", [](Script& s, CollectingSink&) { s.iterError = Error::make("connection reset"); },
       "error iterating rows: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script s;
    // The defaults: one column and two valid rows. Two are needed for the write case, where the
    // sink takes the first line and refuses the second.
    s.columns = {{"v", "FLOAT", ScanKind::Float64}};
    s.rows = {{Cell::integer(1)}, {Cell::integer(2)}};
    CollectingSink sink;
    c.setUp(s, sink);
    Error err = run(s, "mysql", "Q", sink);
    EXPECT_EQ(err.message(), c.want);
    // The connection must be released whichever step failed.
    EXPECT_EQ(s.liveConns, 0);
  }
}

// Rows are written as they are read, not collected first. The third of four fails, so two lines
// are in the sink and the fourth row is not written; a caller has to expect partial output along
// with an error.
TEST(ExecuteSQLTest, LinesBeforeAFailureStayWritten) {
  Script s;
  s.columns = {{"v", "FLOAT", ScanKind::Float64}};
  s.rows = {{Cell::floating(1)}, {Cell::floating(2)}, {Cell::floating(std::nan(""))}, {Cell::floating(4)}};
  CollectingSink sink;
  EXPECT_TRUE(run(s, "mysql", "Q", sink));
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"{\"v\":1}\n", "{\"v\":2}\n"}));
}

TEST(ExecuteSQLTest, PassedDeadlineGivesTimedOut) {
  for (const char* driver : {"mysql", "adodb"}) {
    Script s;
    // Far from expiring, so that when it is cancelled below, the cancellation is the sole reason
    // it has ended.
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::hours(1));
    // Its deadline is already a second in the past, so the context has expired before the run
    // starts and the test need not wait.
    [[maybe_unused]] auto [expired, unused] = withDeadline(Context(), Clock::now() - std::chrono::seconds(1));
    // The query fails because its context ended; whatever the client says.
    s.queryErrors["Q"] = Error::make("Lost connection to server during query");
    CollectingSink sink;
    // The client's own text is dropped: an expired deadline takes precedence over it, with and
    // without the ADO handling.
    EXPECT_EQ(run(s, driver, "Q", sink, expired).message(), "query execution timed out") << driver;
    // A cancelled (not expired) context is an ordinary query failure.
    cancel();
    EXPECT_EQ(run(s, driver, "Q", sink, ctx).message(),
              "error executing query: Lost connection to server during query")
        << driver;
  }
}

// Expected in full by both ADO connection tests. It stands alone when the error has no text at
// all; when the error carries at least a code, "Original error:" with that code follows.
const std::string emptyText =
    "ADODB connection failed with empty OLE error (your app is 32-bit). Likely causes:\n"
    "1) 32/64-bit mismatch between your app (32-bit) and the installed Access provider\n"
    "2) Provider not installed or wrong version\n"
    "3) File path incorrect or file corrupted\n"
    "Solution: Build as 32-bit (CMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake) or install 64-bit Access "
    "Database Engine";
// Advice for a provider that cannot be found. The tests append the client's own message, so the
// advice does not hide it.
const std::string providerText =
    "Provider not installed or wrong bitness (your app is 32-bit). Solutions:\n"
    "1) For 64-bit app: Install Access Database Engine 2016 x64\n"
    "2) For 32-bit app: Use existing ACE 12.0 with CMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake build\n"
    "3) Try ODBC: Driver={Microsoft Access Driver (*.mdb, *.accdb)}";
// Advice for an unspecified error that brings no better explanation. It ranks below the provider
// advice when an error's text matches both.
const std::string unspecifiedText =
    "ADODB 'Unspecified error' (your app is 32-bit). This usually means:\n"
    "- 32/64-bit mismatch between app and provider\n"
    "- Provider installed but incompatible bitness\n"
    "Try: Build as 32-bit (set CMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake) or install matching 32-bit "
    "provider";

TEST(ExecuteSQLTest, AdoConnectionTestMessages) {
  // These errors carry just text, so the advice has to be picked by searching the message. A text
  // that matches nothing known gets the plain prefix and no advice.
  const std::pair<Error, std::string> cases[] = {
      {emptyError, emptyText},
      {Error::make("ADODB.Connection: Provider cannot be found. It may not be properly installed."),
       providerText + "\nOriginal error: ADODB.Connection: Provider cannot be found. It may not be properly installed."},
      // The provider check comes before the unspecified one.
      {Error::make("Unspecified error; Provider cannot be found"),
       providerText + "\nOriginal error: Unspecified error; Provider cannot be found"},
      {Error::make("Exception occurred. (Unspecified error)"),
       unspecifiedText + "\nOriginal error: Exception occurred. (Unspecified error)"},
      {Error::make("Could not find file 'C:\\x.mdb'."),
       "ADODB connection test failed: Could not find file 'C:\\x.mdb'."},
  };
  for (const auto& [pingError, want] : cases) {
    Script s;
    s.pingError = pingError;
    CollectingSink sink;
    EXPECT_EQ(run(s, "pohoda", "SELECT * FROM t", sink).message(), want);
    // Nothing was queried.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "ping", "close conn"}));
  }
}

// The ADO client's errors carry their HRESULT; the diagnostics go by it, so
// that a Czech or German Windows gets the same advice as an English one.
TEST(ExecuteSQLTest, AdoDiagnosticsFollowTheHResult) {
  struct Case {
    // Decides the advice together with ownWords; the text must not, which is why several languages
    // share one entry.
    std::uint32_t code;
    // True when the text comes from the provider rather than being the general description of the
    // code. For hrUnspecified this tips the balance: false gives the bitness advice, true leaves
    // an ordinary failure with the provider's explanation.
    bool ownWords;
    std::vector<std::string> texts;  // English, Czech, German
    std::string diagnostic;          // empty: the plain connection test failure
  };
  const Case cases[] = {
      {db::ado::adErrProviderNotFound,
       true,
       {"Provider cannot be found. It may not be properly installed.",
        "Zprostředkovatel nebyl nalezen. Pravděpodobně není správně nainstalován.",
        "Der Provider wurde nicht gefunden. Er ist möglicherweise nicht ordnungsgemäß installiert."},
       providerText},
      // ADO itself (or its 64-bit registration) missing.
      {0x80040154, false, {"Class not registered", "Třída není registrována", "Klasse nicht registriert"}, providerText},
      {db::ado::hrUnspecified, false, {"Unspecified error", "Nespecifikovaná chyba", "Unbekannter Fehler"},
       unspecifiedText},
      // E_FAIL with the provider's own words is an ordinary failure.
      {db::ado::hrUnspecified,
       true,
       {"Could not find file 'C:\\x.mdb'.", "Soubor 'C:\\x.mdb' nebyl nalezen.",
        "Die Datei 'C:\\x.mdb' wurde nicht gefunden."},
       ""},
      {0x80040E21, false, {""}, emptyText},
  };
  for (const auto& c : cases) {
    for (const std::string& text : c.texts) {
      SCOPED_TRACE(text);
      Script s;
      s.pingError = db::ado::comFailure(c.code, text, c.ownWords);
      // Taken from the error itself, so the expected message does not depend on how comFailure
      // joins the text and the code.
      const std::string original = s.pingError->message();
      // The code has to be visible in the message as eight upper-case hex digits, such as
      // 0x80040154, whatever the language of the text.
      EXPECT_NE(original.find(fmt::format("0x{:08X}", c.code)), std::string::npos) << original;
      const std::string want = c.diagnostic.empty() ? "ADODB connection test failed: " + original
                                                    : c.diagnostic + "\nOriginal error: " + original;
      CollectingSink sink;
      EXPECT_EQ(run(s, "pohoda", "SELECT * FROM t", sink).message(), want);
    }
  }

  // In the query: a missing provider, in Czech, and an error without words,
  // which the test query lets pass.
  const std::string czech = "Zprostředkovatel nebyl nalezen. Pravděpodobně není správně nainstalován.";
  Script s;
  // Stays in force for both runs below. An error without words does not stop at the test query, so
  // the real statement is reached and its own failure is reported.
  s.queryErrors["SELECT 1"] = db::ado::comFailure(0x80040E21, "", false);
  s.queryErrors["SELECT a FROM t"] = db::ado::comFailure(db::ado::adErrProviderNotFound, czech, true);
  CollectingSink sink;
  EXPECT_EQ(run(s, "adodb", "SELECT a FROM t", sink).message(),
            "Microsoft Access provider not found. Try one of these solutions:\n"
            "1. For .mdb files on 64-bit Windows: Install Microsoft Access Database Engine 2010 Redistributable "
            "(64-bit)\n"
            "2. For .accdb files: Use Provider=Microsoft.ACE.OLEDB.12.0 or Microsoft.ACE.OLEDB.16.0\n"
            "3. Alternative: Use ODBC driver with Driver={Microsoft Access Driver (*.mdb, *.accdb)}\n"
            "Original error: " +
                czech + " (0x800A0E7A)");
  // Replaces the error of the real statement in the same Script. Here the advice ends with the
  // bare code as "Original error: 0x80040E21"; an error without a code gets no such line.
  s.queryErrors["SELECT a FROM t"] = db::ado::comFailure(0x80040E21, "", false);
  EXPECT_EQ(run(s, "adodb", "SELECT a FROM t", sink).message(),
            "ADODB query failed with empty error. Possible causes:\n"
            "- Table or column doesn't exist (query: SELECT a FROM t)\n"
            "- Syntax error in SQL query\n"
            "- File is locked or corrupted\n"
            "- Permission denied accessing the database file\n"
            "Original error: 0x80040E21\n");
}

// The test query SELECT 1 stops the run when its error has a meaningful text. An empty error or
// one about expected arguments is let through, because the real statement may still work.
TEST(ExecuteSQLTest, AdoTestQuery) {
  struct Case {
    Error err;
    std::string want;  // empty: the real query runs
  };
  const Case cases[] = {
      {Error::make("Syntax error in FROM clause."), "database connection failed: Syntax error in FROM clause."},
      {emptyError, ""},
      {Error::make("sql: expected 1 arguments, got 0"), ""},
  };
  for (const auto& c : cases) {
    Script s;
    s.queryErrors["SELECT 1"] = c.err;
    s.columns = {{"a", "ADINTEGER", ScanKind::Other}};
    s.rows = {{Cell::integer(1)}};
    CollectingSink sink;
    Error err = run(s, "adodb", "SELECT a FROM t", sink);
    EXPECT_EQ(err.message(), c.want);
    if (c.want.empty()) {
      // The line can come from nothing but the real statement, since SELECT 1 was made to fail;
      // its presence proves that the run went on.
      EXPECT_EQ(sink.lines, std::vector<std::string>{"{\"a\":1}\n"});
    }
  }
  // A result of the test query is closed before the real query runs.
  Script s;
  CollectingSink sink;
  EXPECT_FALSE(run(s, "adodb", "SELECT a FROM t", sink));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"open", "ping", "query SELECT 1", "close rows",
                                               "query SELECT a FROM t", "close rows", "close conn"}));
}

// For an error about expected arguments the message names the table, taken from the query text as
// the word after the first "from" in either case. That gives Orders for "FROM   Orders\tWHERE",
// Date for "fromDate FROM Orders", and an empty name if nothing follows or there is no "from". The
// UPDATE gets a shorter message without a table. The query with a percent sign and braces shows
// that its text is inserted as it is and not read as a format string.
TEST(ExecuteSQLTest, AdoQueryFailureMessages) {
  struct Case {
    std::string query;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"select Name, fromDate FROM Orders", Error::make("sql: expected 3 arguments, got 2"),
       "query failed (ADODB returned malformed result). Likely causes:\n"
       "- Column doesn't exist in table Date\n"
       "- Invalid column name or SQL syntax\n"
       "- Table 'Date' exists but has different schema\n"
       "Original query: select Name, fromDate FROM Orders"},
      {"SELECT * FROM   Orders\tWHERE x", Error::make("expected 0 arguments"),
       "query failed (ADODB returned malformed result). Likely causes:\n"
       "- Column doesn't exist in table Orders\n"
       "- Invalid column name or SQL syntax\n"
       "- Table 'Orders' exists but has different schema\n"
       "Original query: SELECT * FROM   Orders\tWHERE x"},
      {"SELECT 1", Error::make("expected 1 arguments"),
       "query failed (ADODB returned malformed result). Likely causes:\n"
       "- Column doesn't exist in table \n"
       "- Invalid column name or SQL syntax\n"
       "- Table '' exists but has different schema\n"
       "Original query: SELECT 1"},
      {"SELECT a FROM", Error::make("expected 1 arguments"),
       "query failed (ADODB returned malformed result). Likely causes:\n"
       "- Column doesn't exist in table \n"
       "- Invalid column name or SQL syntax\n"
       "- Table '' exists but has different schema\n"
       "Original query: SELECT a FROM"},
      {"UPDATE t SET a=1", Error::make("expected 1 arguments, got 0"),
       "query failed with ADODB driver issue (got 'expected 1 arguments, got 0'). Check SQL syntax and column "
       "names"},
      // Both words, case-sensitive: "Expected" alone does not count.
      {"SELECT a FROM t", Error::make("Expected arguments"), "error executing query: Expected arguments"},
      {"SELECT a FROM t", Error::make("Provider not found"),
       "Microsoft Access provider not found. Try one of these solutions:\n"
       "1. For .mdb files on 64-bit Windows: Install Microsoft Access Database Engine 2010 Redistributable "
       "(64-bit)\n"
       "2. For .accdb files: Use Provider=Microsoft.ACE.OLEDB.12.0 or Microsoft.ACE.OLEDB.16.0\n"
       "3. Alternative: Use ODBC driver with Driver={Microsoft Access Driver (*.mdb, *.accdb)}\n"
       "Original error: Provider not found"},
      {"SELECT a FROM t", Error::make("x Provider cannot be found y"),
       "Microsoft Access provider not found. Try one of these solutions:\n"
       "1. For .mdb files on 64-bit Windows: Install Microsoft Access Database Engine 2010 Redistributable "
       "(64-bit)\n"
       "2. For .accdb files: Use Provider=Microsoft.ACE.OLEDB.12.0 or Microsoft.ACE.OLEDB.16.0\n"
       "3. Alternative: Use ODBC driver with Driver={Microsoft Access Driver (*.mdb, *.accdb)}\n"
       "Original error: x Provider cannot be found y"},
      {"SELECT a FROM t", Error::make("No value given for one or more required parameters."),
       "error executing query: No value given for one or more required parameters."},
      {"SELECT 100% FROM {t}", emptyError,
       "ADODB query failed with empty error. Possible causes:\n"
       "- Table or column doesn't exist (query: SELECT 100% FROM {t})\n"
       "- Syntax error in SQL query\n"
       "- File is locked or corrupted\n"
       "- Permission denied accessing the database file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Script s;
    // When the query is SELECT 1 itself, the same error meets the test query first, is let through
    // there, and is reported when the statement runs a second time.
    s.queryErrors[c.query] = c.err;
    CollectingSink sink;
    EXPECT_EQ(run(s, "adodb", c.query, sink).message(), c.want);
  }
}

// ---------------------------------------------------------------------------
// ExecuteSQL against a private MariaDB server.

using velto::testing::MariaDbServer;

// An opener that asks for the text protocol, so the same queries can be run over both protocols
// and their output compared. The driver name is not needed, as this goes straight to the MySQL
// client.
Result<std::unique_ptr<db::Conn>> openText(std::string_view, std::string_view connString) {
  return db::mysql::open(connString, {.textProtocol = true});
}

class ExecuteSQLMariaDbTest : public ::testing::Test {
 protected:
  // Runs once for the suite and drops the tables before creating them, so it also works on a
  // server that already has them. The tests share these rows and must not change them.
  static void SetUpTestSuite() {
    // The recursion limit is raised because seq counts up to 3000, and it holds for one session,
    // so it goes into the same batch as the INSERT. In every_type, row 1 has values at the edges:
    // -9007199254740993 is one past what a double holds exactly, and the unsigned columns are at
    // their maximum. Row 2 has nothing but its id. In mixed, n is null when i is divisible by 5,
    // and s holds a quote, a backslash, a non-ASCII letter and a tab.
    MariaDbServer::get().exec(
        "SET SESSION max_recursive_iterations = 100000;"
        "DROP TABLE IF EXISTS every_type;"
        "CREATE TABLE every_type ("
        " id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, b1 TINYINT(1), si SMALLINT, mi MEDIUMINT,"
        " iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, yr YEAR, fl FLOAT, db DOUBLE, de DECIMAL(12,2),"
        " ch CHAR(3), vc VARCHAR(64), tx TEXT, bl BLOB, bn BINARY(2), vb VARBINARY(4), en ENUM('x','y'),"
        " st SET('a','b'), bt BIT(8), js JSON, dt DATE, dtm DATETIME, dt3 DATETIME(3), ts TIMESTAMP NULL,"
        " tm TIME, gm GEOMETRY);"
        "INSERT INTO every_type VALUES (1, -1, 255, 1, -2, 3, 4294967295, -9007199254740993,"
        " 18446744073709551615, 2024, 3.14159, 0.1, -12.50, 'ab', 'q\"b\\\\<&>\u00e9', 'l1\\nl2\\r\\n', x'00ff',"
        " 'ab', x'c3a9', 'y', 'a,b', b'01000001', '{\"k\": [1, 2]}', '2024-02-29', '2024-01-02 03:04:05',"
        " '2024-01-02 03:04:05.120', '2024-06-30 23:59:59', '-01:02:03', ST_GeomFromText('POINT(1 2)'));"
        "INSERT INTO every_type (id) VALUES (2);"
        "DROP TABLE IF EXISTS mixed;"
        "CREATE TABLE mixed (i INT, s VARCHAR(64), d DOUBLE, f FLOAT, n TEXT NULL);"
        "INSERT INTO mixed WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < 3000)"
        " SELECT k, CONCAT('\"', k, '\\\\', '\u017e', CHAR(9)), k * 1e15 / 7, k / 3,"
        "  IF(k % 5 = 0, NULL, CONCAT('line\\n', k)) FROM seq;");
  }

  Error execute(const std::string& dsn, const std::string& query, CollectingSink& sink, bool text = false,
                const Context& ctx = Context()) {
    // The text protocol needs its own opener; the default path goes through ExecuteSQL and the
    // driver it picks by name, which uses the binary protocol.
    if (text) return executeSQLWith(openText, ctx, "mysql", dsn, query, sink);
    return ExecuteSQL(ctx, "mysql", dsn, query, sink);
  }

  MariaDbServer& db = MariaDbServer::get();
};

TEST_F(ExecuteSQLMariaDbTest, EveryColumnTypeOverBothProtocols) {
  // The expected line is put together from pieces because the keys are sorted: dt, dt3 and dtm
  // fall between de and en, and ts between tm and tu. Just those four depend on the connection
  // parameters. Here b'01000001' is the byte 0x41 and comes out as "A", and DECIMAL stays a
  // string, which keeps its two decimals.
  const std::string common =
      "\"b1\":1,\"bi\":-9007199254740993,\"bl\":\"\\u0000\\ufffd\",\"bn\":\"ab\",\"bt\":\"A\",\"bu\":"
      "18446744073709551615,\"ch\":\"ab\",\"db\":0.1,\"de\":\"-12.50\",";
  const std::string tail =
      "\"en\":\"y\",\"fl\":3.14159,\"gm\":\"\\u0000\\u0000\\u0000\\u0000\\u0001\\u0001\\u0000\\u0000\\u0000"
      "\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\ufffd?\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000@\","
      "\"id\":1,\"iu\":4294967295,\"js\":\"{\\\"k\\\": [1, 2]}\",\"mi\":3,\"si\":-2,\"st\":\"a,b\","
      "\"ti\":-1,\"tm\":\"-01:02:03\",";
  // The VARBINARY value C3 A9 is valid UTF-8, so it comes out as a letter, whereas the FF in the
  // BLOB is replaced.
  const std::string end =
      "\"tu\":255,\"tx\":\"l1\\nl2\\r\\n\",\"vb\":\"\u00e9\",\"vc\":\"q\\\"b\\\\\\u003c\\u0026\\u003e\u00e9\","
      "\"yr\":2024}\n";
  // Null columns keep their keys, so both lines have the same set of them. With no dates in this
  // row, the line is the same for the three parameter sets.
  const std::string nulls =
      "{\"b1\":null,\"bi\":null,\"bl\":null,\"bn\":null,\"bt\":null,\"bu\":null,\"ch\":null,\"db\":null,"
      "\"de\":null,\"dt\":null,\"dt3\":null,\"dtm\":null,\"en\":null,\"fl\":null,\"gm\":null,\"id\":2,"
      "\"iu\":null,\"js\":null,\"mi\":null,\"si\":null,\"st\":null,\"ti\":null,\"tm\":null,\"ts\":null,"
      "\"tu\":null,\"tx\":null,\"vb\":null,\"vc\":null,\"yr\":null}\n";
  struct Case {
    const char* params;
    std::string dates;
  };
  // Without parseTime the dates are passed on as the server writes them. With it they become times
  // with a zone: DATE gains midnight, and .120 shortens to .12. With loc the clock reading stays
  // and the zone's offset is added, +01:00 for these winter dates.
  const Case cases[] = {
      {"",
       "\"dt\":\"2024-02-29\",\"dt3\":\"2024-01-02 03:04:05.120\",\"dtm\":\"2024-01-02 03:04:05\","},
      {"parseTime=true",
       "\"dt\":\"2024-02-29T00:00:00Z\",\"dt3\":\"2024-01-02T03:04:05.12Z\",\"dtm\":\"2024-01-02T03:04:05Z\","},
      {"parseTime=true&loc=Europe%2FPrague",
       "\"dt\":\"2024-02-29T00:00:00+01:00\",\"dt3\":\"2024-01-02T03:04:05.12+01:00\","
       "\"dtm\":\"2024-01-02T03:04:05+01:00\","},
  };
  // Matched to cases by position, so a new case needs an entry here too. The timestamp lies in
  // June, so Prague gives +02:00 where the dates above have +01:00.
  const std::string ts[] = {"\"ts\":\"2024-06-30 23:59:59\",", "\"ts\":\"2024-06-30T23:59:59Z\",",
                            "\"ts\":\"2024-06-30T23:59:59+02:00\","};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // Both protocols must give the same line. That includes the FLOAT column, because 3.14159 has
    // just six digits and the server's text does not shorten it.
    for (bool text : {false, true}) {
      SCOPED_TRACE(std::string(cases[k].params) + (text ? " text" : " binary"));
      CollectingSink sink;
      ASSERT_FALSE(execute(db.dsn(cases[k].params), "SELECT * FROM every_type ORDER BY id", sink, text));
      ASSERT_EQ(sink.lines.size(), 2u);
      EXPECT_EQ(sink.lines[0], "{" + common + cases[k].dates + tail + ts[k] + end);
      EXPECT_EQ(sink.lines[1], nulls);
    }
  }
}

// But for FLOAT: the binary protocol carries the stored value, the server's
// text only six of its digits.
TEST_F(ExecuteSQLMariaDbTest, BothProtocolsWriteIdenticalLinesButForFloatDigits) {
  CollectingSink binary, text;
  const std::string query = "SELECT * FROM mixed";
  ASSERT_FALSE(execute(db.dsn(), query, binary, false));
  ASSERT_FALSE(execute(db.dsn(), query, text, true));
  ASSERT_EQ(binary.lines.size(), 3000u);
  // Index 4 is the row with i = 5, provided the table is read in the order it was filled. 5 / 3 is
  // 1.6666666 from the stored float and 1.66667 from the server's text; n is null because 5 is
  // divisible by 5.
  EXPECT_EQ(binary.lines[4], "{\"d\":714285714285714.2,\"f\":1.6666666,\"i\":5,\"n\":null,\"s\":\"\\\"5\\\\\u017e\\t\"}\n");
  EXPECT_EQ(text.lines[4], "{\"d\":714285714285714.2,\"f\":1.66667,\"i\":5,\"n\":null,\"s\":\"\\\"5\\\\\u017e\\t\"}\n");
  // Works on copies, so the captured lines stay as they are.
  auto withoutFloat = [](std::vector<std::string> lines) {
    for (std::string& l : lines) {
      const std::size_t at = l.find("\"f\":");
      // Removes the key, its value and the comma after it. That comma is there because i sorts
      // after f; without a following key the search would find nothing and the length would be
      // wrong.
      if (at != std::string::npos) l.erase(at, l.find(',', at) + 1 - at);
    }
    return lines;
  };
  EXPECT_EQ(withoutFloat(binary.lines), withoutFloat(text.lines));
}

TEST_F(ExecuteSQLMariaDbTest, NamesKeysAndEmptyResults) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // An unnamed expression takes its own text as the key, "1 + 1". A statement without a result
  // set, like DO 1, ends like a query without rows: no lines and no error.
  const Case cases[] = {
      {"SELECT 2 AS b, 1 AS a", {"{\"a\":1,\"b\":2}\n"}},
      {"SELECT 1 AS x, 'later' AS x", {"{\"x\":\"later\"}\n"}},
      {"SELECT 'v' AS `<tag>&`", {"{\"\\u003ctag\\u003e\\u0026\":\"v\"}\n"}},
      {"SELECT '\u010daj' AS `n\u00e1zev`, 'B' AS `Z`", {"{\"Z\":\"B\",\"n\u00e1zev\":\"\u010daj\"}\n"}},
      {"SELECT 1 + 1, NULL", {"{\"1 + 1\":2,\"NULL\":null}\n"}},
      {"SELECT * FROM mixed WHERE i < 0", {}},
      {"DO 1", {}},
  };
  for (const auto& c : cases) {
    CollectingSink sink;
    ASSERT_FALSE(execute(db.dsn(), c.query, sink)) << c.query;
    EXPECT_EQ(sink.lines, c.want) << c.query;
  }
}

TEST_F(ExecuteSQLMariaDbTest, PassedDeadlineIsReportedAsTimedOut) {
  // Short against the 60 seconds of the sleep, so the deadline passes while the statement is still
  // waiting for its result and is reported as a query timeout, not as an iteration error.
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::milliseconds(300));
  CollectingSink sink;
  const Error err = execute(db.dsn(), "SELECT SLEEP(60)", sink, false, ctx);
  // Called after the run: cancelling earlier would end the context as cancelled rather than
  // expired, which gives a different message.
  cancel();
  EXPECT_EQ(err.message(), "query execution timed out");
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(ExecuteSQLMariaDbTest, DeadlineWhileRowsAreReadEndsTheIteration) {
  // A slow reader: the deadline passes while rows are still being written.
  class SlowSink : public CollectingSink {
   public:
    Error write(std::string_view line) override {
      // 3000 rows at 2 ms each take at least 6 seconds, far more than the 500 ms allowed, so the
      // deadline is bound to pass before the last row.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return CollectingSink::write(line);
    }
  } sink;
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::milliseconds(500));
  const Error err = execute(db.dsn(), "SELECT * FROM mixed", sink, false, ctx);
  cancel();
  // Once rows are being read, a passed deadline is an iteration error that names the context, not
  // "query execution timed out". Which message appears thus tells whether output had begun.
  EXPECT_EQ(err.message(), "error iterating rows: context deadline exceeded");
  EXPECT_FALSE(sink.lines.empty());
  // Some lines but not the full table: the run stopped at the deadline instead of reading on to
  // the end.
  EXPECT_LT(sink.lines.size(), 3000u);
}

TEST_F(ExecuteSQLMariaDbTest, RefusedWriteStopsTheQuery) {
  CollectingSink sink;
  sink.failAfter = 10;
  const Error err = execute(db.dsn(), "SELECT * FROM mixed", sink);
  EXPECT_EQ(err.message(), "error writing JSON line: io: read/write on closed pipe");
  // Exactly the accepted lines; the refused write was the eleventh, and its error ended the run.
  EXPECT_EQ(sink.lines.size(), 10u);
}

TEST_F(ExecuteSQLMariaDbTest, MultiStatementQueriesWriteTheFirstResultWithColumnsOrFail) {
  struct Case {
    const char* query;
    std::vector<std::string> lines;
    std::string err;  // none when empty
  };
  // Where an error surfaces depends on whether a result with columns was reached. SET and DO have
  // none and are passed over, so a failure after DO 1 is a query error. After SELECT 1 AS a the
  // row is already written, so the same failure becomes an iteration error and the line remains.
  const Case cases[] = {
      {"SET @x := 5; SELECT @x AS x, i FROM mixed WHERE i <= 2", {"{\"i\":1,\"x\":5}\n", "{\"i\":2,\"x\":5}\n"}, ""},
      {"SELECT 1 AS a; SELECT nope", {"{\"a\":1}\n"},
       "error iterating rows: Error 1054 (42S22): Unknown column 'nope' in 'SELECT'"},
      {"DO 1; SELECT nope", {}, "error executing query: Error 1054 (42S22): Unknown column 'nope' in 'SELECT'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    CollectingSink sink;
    EXPECT_EQ(execute(db.dsn("multiStatements=true"), c.query, sink).message(), c.err);
    // Compared for the failing cases as well, to fix what was written before the error.
    EXPECT_EQ(sink.lines, c.lines);
  }
}

TEST_F(ExecuteSQLMariaDbTest, ClientErrorsGetTheirPrefix) {
  CollectingSink sink;
  // A malformed connection string is rejected by the open step itself, so it gets the opening
  // prefix.
  EXPECT_EQ(execute("no-slash", "SELECT 1", sink).message(),
            "error opening database connection: invalid DSN: missing the slash separating the database name");
  EXPECT_EQ(execute(db.dsn(), "SELECT nope FROM mixed", sink).message(),
            "error executing query: Error 1054 (42S22): Unknown column 'nope' in 'SELECT'");
  // A wrong password is reported with the query prefix: opening succeeds, and the login is refused
  // when the statement is run.
  const Error denied = execute(fmt::format("velto:bad-pw@tcp(127.0.0.1:{})/velto", db.port()), "SELECT 1", sink);
  // Finding the prefix at position 0 means the message starts with it. The rest is left open, and
  // the full message is shown if the check fails.
  EXPECT_EQ(denied.message().rfind("error executing query: Error 1045 (28000): Access denied", 0), 0u)
      << denied.message();
  // The password from the connection string must not show up in the error text.
  EXPECT_EQ(denied.message().find("bad-pw"), std::string::npos);
}

}  // namespace
}  // namespace velto

namespace velto {
namespace {

// Goes through the real client for Access files. A missing file is noticed by the connection test,
// before the statement is tried, and the path in the message is the one from Data Source. The
// ending is the operating system's own text.
TEST(ExecuteSQLAccessTest, UnreadableFileFailsTheConnectionTest) {
  CollectingSink sink;
  const Error err = ExecuteSQL(Context(), "pohoda", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/nonexistent/firm.mdb",
                               "SELECT * FROM t", sink);
  EXPECT_EQ(err.message(),
            "ADODB connection test failed: cannot open Access database file '/nonexistent/firm.mdb': No such file or "
            "directory");
}

// SQL Server's own types from the real FreeTDS driver to the JSON line: the
// GUID as text for sqlserver and as base64 for mssql.
TEST(ExecuteSQLSqlServerTest, OwnTypesAsJsonLines) {
  db::testing::FakeTdsServer server;
  const std::string conn = fmt::format("server=127.0.0.1,{};user id=u;password=p;encrypt=disable", server.port());
  // Both values stand for the same 16 bytes. The base64 form keeps them in stored order, starting
  // 00 11 22 33, while the text form has its first three groups reversed.
  const std::pair<const char*, const char*> cases[] = {
      {"sqlserver", "33221100-5544-7766-8899-aabbccddeeff"},
      {"mssql", "ABEiM0RVZneImaq7zN3u/w=="},
  };
  for (const auto& [driver, guid] : cases) {
    CollectingSink sink;
    ASSERT_FALSE(ExecuteSQL(Context(), driver, conn, "SELECT t, o, g, m FROM velto_values", sink)) << driver;
    // Doubled braces are how fmt writes a literal one; the second string is not formatted and has
    // single braces. MONEY stays a string with four decimals, the times keep seven digits of
    // fraction, and a TIME without a date is placed on 0001-01-01 in UTC.
    const std::vector<std::string> want{
        fmt::format("{{\"g\":\"{}\",\"m\":\"-1234.5000\",\"o\":\"2024-02-29T23:59:59.9999999-05:30\","
                    "\"t\":\"0001-01-01T12:34:56.1234567Z\"}}\n",
                    guid),
        "{\"g\":null,\"m\":null,\"o\":null,\"t\":null}\n",
    };
    EXPECT_EQ(sink.lines, want) << driver;
  }
}

// A batch through the real FreeTDS driver: the rows of its first result
// with columns are written after a row count; an error after the written
// rows fails the extraction.
TEST(ExecuteSQLSqlServerTest, BatchWithACountAndWithAnErrorAfterItsRows) {
  db::testing::FakeTdsServer server;
  const std::string conn = fmt::format("server=127.0.0.1,{};user id=u;password=p;encrypt=disable", server.port());
  CollectingSink rows;
  // The INSERT yields a count and no columns, so it is passed over and the rows of the SELECT are
  // written.
  ASSERT_FALSE(ExecuteSQL(Context(), "sqlserver", conn,
                          "INSERT INTO #t VALUES (1), (2); SELECT n FROM #t -- velto_count_then_rows", rows));
  EXPECT_EQ(rows.lines, (std::vector<std::string>{"{\"n\":1}\n", "{\"n\":2}\n"}));

  CollectingSink failed;
  const Error err =
      ExecuteSQL(Context(), "sqlserver", conn, "SELECT 1 AS n; SELECT * FROM nope -- velto_error_after_rows", failed);
  // The same split as with MariaDB: the first SELECT has already delivered its row, so the failure
  // of the second is an iteration error and the line below stays written.
  EXPECT_EQ(err.message(), "error iterating rows: [42S02] [FreeTDS][SQL Server]Invalid object name 'nope'.");
  EXPECT_EQ(failed.lines, std::vector<std::string>{"{\"n\":1}\n"});
}

// An unknown driver name is an opening error like a bad connection string, and the message quotes
// the name.
TEST(ExecuteSQLDriversTest, UnknownDriverCannotBeOpened) {
  CollectingSink sink;
  EXPECT_EQ(ExecuteSQL(Context(), "postgres", "host=x", "SELECT 1", sink).message(),
            "error opening database connection: sql: unknown driver \"postgres\" (forgotten import?)");
}

}  // namespace
}  // namespace velto
