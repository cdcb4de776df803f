/*
 * Runs SQL on a MySQL server through the C client library and hands the rows out one at a time as
 * typed cells. The connection is made on first use; a query is prepared and read over the binary
 * protocol, or sent as text when the options ask for it, multi statements are on or the server
 * cannot prepare it. Both result forms read straight from the connection's handle, so a result has
 * to be closed before the next query and before the connection goes away. Closing one that was not
 * read to its end shuts the socket, and the next query connects anew.
 */
#include "db/mysql_client.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif
#include <mysql.h>
#include <mysqld_error.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/context.h"
#include "db/mysql_dsn.h"
#include "platform/env.h"
#include "platform/library_loading.h"

namespace velto::db::mysql {
namespace {

std::once_flag libraryOnce;

void initLibrary() {
  // mysql_library_init must not run on two threads side by side, so the first connections opened
  // in parallel wait here for one another.
  std::call_once(libraryOnce, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Ends both directions of the connection's socket: every pending and later
// read or write on it fails at once.
void shutdownSocket(my_socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// Errors reported by the server carry their number and SQL state; errors of
// the client library are their text alone.
Error mysqlError(unsigned no, const char* state, const char* message) {
  if (no > 0 && no < 2000) return Error::make(fmt::format("Error {} ({}): {}", no, state, message));
  return Error::make(message && *message ? message : "unknown MySQL client error");
}

Error mysqlError(MYSQL* m) { return mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Error mysqlError(MYSQL_STMT* s) { return mysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s)); }
// A fetch that fails on the network (the server gone, the connection killed)
// sets only the connection's error, not the statement's.
Error mysqlError(MYSQL_STMT* s, MYSQL* m) { return mysql_stmt_errno(s) != 0 ? mysqlError(s) : mysqlError(m); }

// The character set number that marks binary data. BLOB and TEXT columns share their type codes,
// and so do BINARY and CHAR; only this number tells them apart.
constexpr unsigned binaryCharset = 63;
// Decimals of a floating column without a fixed scale.
constexpr unsigned floatingDecimals = 31;

// How a column's values are turned into cells.
enum class Conv : std::uint8_t { Null, Int, Uint, Float32, Double, Bytes, Date, DateTime, TimeOfDay };

// The choice made here rules both protocols: it picks the buffer BinaryRows binds and the parser
// TextRows uses. Types not listed, DECIMAL, JSON and the character types among them, stay as the
// bytes the server sends, so a DECIMAL keeps all its digits.
Conv convOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return (f.flags & UNSIGNED_FLAG) ? Conv::Uint : Conv::Int;
    // YEAR does not look at the unsigned flag, so its cells are signed integers whatever the
    // column declares.
    case MYSQL_TYPE_YEAR:
      return Conv::Int;
    case MYSQL_TYPE_FLOAT:
      return Conv::Float32;
    case MYSQL_TYPE_DOUBLE:
      return Conv::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Conv::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Conv::DateTime;
    case MYSQL_TYPE_TIME:
      return Conv::TimeOfDay;
    case MYSQL_TYPE_NULL:
      return Conv::Null;
    default:
      return Conv::Bytes;
  }
}

// The name follows the declared column, not the cell: a DECIMAL is named as such although its
// values arrive as bytes. A type code not listed gives an empty name.
std::string typeName(const MYSQL_FIELD& f) {
  const bool u = f.flags & UNSIGNED_FLAG;
  const bool bin = f.charsetnr == binaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_BLOB:
      return bin ? "BLOB" : "TEXT";
    case MYSQL_TYPE_TINY_BLOB:
      return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB:
      return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB:
      return bin ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_TINY:
      return u ? "UNSIGNED TINYINT" : "TINYINT";
    case MYSQL_TYPE_SHORT:
      return u ? "UNSIGNED SMALLINT" : "SMALLINT";
    case MYSQL_TYPE_INT24:
      return u ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
    case MYSQL_TYPE_LONG:
      return u ? "UNSIGNED INT" : "INT";
    case MYSQL_TYPE_LONGLONG:
      return u ? "UNSIGNED BIGINT" : "BIGINT";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_STRING:
      // The server sends ENUM and SET values as plain strings; the flags are what is left of the
      // declared type.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return bin ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return bin ? "VARBINARY" : "VARCHAR";
    default:
      return "";
  }
}

// Only signed integers and DOUBLE report a numeric kind. Unsigned integers, FLOAT and dates come
// out as Other, although their cells hold numbers or times.
ScanKind scanKindOf(Conv c) {
  switch (c) {
    case Conv::Int:
      return ScanKind::Int64;
    case Conv::Double:
      return ScanKind::Float64;
    case Conv::Bytes:
    case Conv::TimeOfDay:
      return ScanKind::Bytes;
    default:
      return ScanKind::Other;
  }
}

// The value of a floating column with a fixed scale, rounded to it as the
// server shows it.
double withScale(double v, unsigned decimals) {
  // Callers pass at most 30 decimals, so the longest text is a sign, 309 digits, the point and 30
  // decimals: 341 characters. With 2 decimals, 0.30000000000000004 is printed as "0.30" and read
  // back as 0.3.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(decimals), v);
  return std::strtod(buf, nullptr);
}

// A FLOAT as the double of the shortest digits that read back as the same
// single-precision value: written as a double it shows exactly those digits
// (1234567, not the 1234567.0 of the widened float nor the server's 1234570).
double shortestSingle(float v) {
  // Widening the FLOAT 0.1 directly would give 0.10000000149011612. Here to_chars writes "0.1" and
  // from_chars reads the double nearest to that. to_chars writes no terminator, so r.ptr marks the
  // end of the digits.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Writes the last two digits of v and returns the position behind them; 123 would give "23", so
// larger numbers such as years are split by the caller.
char* put2(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// The fraction as the server prints it for a column with `decimals` digits.
char* putFraction(char* p, unsigned long micros, unsigned decimals) {
  if (decimals == 0) return p;
  // A count above 6 is no usable scale. The fraction is then left out when it is zero and printed
  // with all six digits otherwise.
  if (decimals > 6) {
    if (micros == 0) return p;
    decimals = 6;
  }
  char digits[6];
  // Filled from the right so that leading zeros are kept: 1500 microseconds become "001500", and a
  // column with 3 decimals shows ".001". Digits beyond the scale are cut, not rounded.
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  *p++ = '.';
  std::memcpy(p, digits, decimals);
  return p + decimals;
}

// Formats a binary-protocol temporal value the way the text protocol sends it.
std::size_t formatTemporal(char* out, const MYSQL_TIME& t, Conv conv, unsigned decimals) {
  char* p = out;
  if (conv == Conv::TimeOfDay) {
    if (t.neg) *p++ = '-';
    // A TIME may exceed a day, so days are folded into the hours: 4 days and 4 hours give 100,
    // which needs the three-digit form because put2 would print "00".
    const unsigned long hours = t.hour + t.day * 24UL;
    if (hours >= 100) p += std::snprintf(p, 12, "%lu", hours);
    else p = put2(p, static_cast<unsigned>(hours));
    *p++ = ':';
    p = put2(p, t.minute);
    *p++ = ':';
    p = put2(p, t.second);
    p = putFraction(p, t.second_part, decimals);
    return static_cast<std::size_t>(p - out);
  }
  // The year goes out in two halves, 2024 as 20 and 24, since put2 handles two digits only.
  p = put2(p, t.year / 100);
  p = put2(p, t.year % 100);
  *p++ = '-';
  p = put2(p, t.month);
  *p++ = '-';
  p = put2(p, t.day);
  if (conv == Conv::DateTime) {
    *p++ = ' ';
    p = put2(p, t.hour);
    *p++ = ':';
    p = put2(p, t.minute);
    *p++ = ':';
    p = put2(p, t.second);
    p = putFraction(p, t.second_part, decimals);
  }
  return static_cast<std::size_t>(p - out);
}

// A date or date-time read in the connection's zone; the all-zero date is
// the zero time.
Time timeFromFields(const TimeZone& loc, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                    unsigned long micros) {
  // MySQL's 0000-00-00 is no calendar date; it becomes the default Time, midnight on 1 January of
  // year 1 with offset 0.
  if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && s == 0 && micros == 0) return Time{};
  const auto nanos = static_cast<std::uint32_t>(micros * 1000);
  // Days up to 28 exist in every month, so in UTC the fields can be copied as they are. Days that
  // may not exist, such as 31 April, and zero months or days go through the zone's own calendar
  // code.
  if (loc.isUTC() && mo >= 1 && mo <= 12 && d >= 1 && d <= 28) {
    Time t;
    t.year = static_cast<std::int32_t>(y);
    t.month = static_cast<std::uint8_t>(mo);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(mi);
    t.second = static_cast<std::uint8_t>(s);
    t.nanos = nanos;
    return t;
  }
  return loc.civil(y, mo, d, h, mi, s, nanos);
}

bool digitsAt(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  // The length is checked before any character is read, so callers may ask for digits beyond the
  // end and simply get false. out may already be overwritten when a later character fails.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.ffffff]".
bool parseTemporal(std::string_view s, const TimeZone& loc, Time& out) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  unsigned long micros = 0;
  // The order of the tests matters: the size is known to be at least 10 before s[4] and s[7] are
  // read.
  if (!digitsAt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d)) {
    return false;
  }
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != ' ' || !digitsAt(s, 11, 2, h) || s[13] != ':' || !digitsAt(s, 14, 2, mi) ||
        s[16] != ':' || !digitsAt(s, 17, 2, sec)) {
      return false;
    }
    if (s.size() > 19) {
      // A point must be followed by one to six digits: 20 characters would be a bare point, more
      // than 26 a seventh digit.
      if (s[19] != '.' || s.size() > 26 || s.size() == 20) return false;
      unsigned frac = 0;
      if (!digitsAt(s, 20, s.size() - 20, frac)) return false;
      micros = frac;
      // Scales the digits read to microseconds: ".5" reads as 5 with one digit, and five rounds
      // make it 500000.
      for (std::size_t k = s.size() - 20; k < 6; ++k) micros *= 10;
    }
  }
  out = timeFromFields(loc, y, mo, d, h, mi, sec, micros);
  return true;
}

// The whole text has to be the number. "12a" stops early and fails on the pointer, a value out of
// range for T fails on the error code, and an empty text fails too.
template <typename T>
bool parseNumber(std::string_view s, T& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Reads the results that follow the one written (further statements of a
// multi-statement query, the status of a procedure call) to their end: their
// rows are not wanted, but an error in any of them fails the query.
Error drainResults(MYSQL* m, const Context& ctx) {
  // mysql_next_result gives 0 for another result, a negative value when there is none and a
  // positive one for an error.
  while (mysql_more_results(m)) {
    const int rc = mysql_next_result(m);
    if (rc < 0) break;
    if (rc > 0) return mysqlError(m);
    MYSQL_RES* r = mysql_use_result(m);
    // No result object and no error means a statement without columns, such as an INSERT, so there
    // is nothing to fetch.
    if (!r) {
      if (mysql_errno(m) != 0) return mysqlError(m);
      continue;
    }
    while (mysql_fetch_row(r)) {
      if (ctx.done()) break;
    }
    // mysql_fetch_row returns null at the end and on a failed read alike; only the connection's
    // error number tells them apart. An ended context is looked at first because it shuts the
    // socket and so causes the read error.
    Error err = ctx.done() ? ctx.err() : mysql_errno(m) != 0 ? mysqlError(m) : Error();
    mysql_free_result(r);
    if (err) return err;
  }
  return {};
}

// The same for a prepared statement (a procedure call).
Error drainResults(MYSQL_STMT* stmt, MYSQL* m, const Context& ctx) {
  // Every value goes into one byte of room: only the end of the rows matters.
  char room = 0;
  while (mysql_stmt_more_results(stmt)) {
    const int rc = mysql_stmt_next_result(stmt);
    if (rc < 0) break;
    if (rc > 0) return mysqlError(stmt, m);
    const unsigned n = mysql_stmt_field_count(stmt);
    // A result without columns, such as the final status of a procedure call, has no rows to bind
    // or fetch.
    if (n == 0) continue;
    std::vector<MYSQL_BIND> binds(n);
    for (MYSQL_BIND& b : binds) {
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = &room;
      b.buffer_length = 1;
    }
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return mysqlError(stmt);
    for (;;) {
      if (ctx.done()) return ctx.err();
      const int f = mysql_stmt_fetch(stmt);
      // Values longer than the one byte are reported as truncated, which here counts as a row read
      // like any other.
      if (f == 0 || f == MYSQL_DATA_TRUNCATED) continue;
      if (f == MYSQL_NO_DATA) break;
      return mysqlError(stmt, m);
    }
  }
  return {};
}

class MySQLConn;

// What both result-set forms share: column metadata and the conversion rules.
struct ColumnInfo {
  Conv conv;
  // Kept beside conv because a temporal column is bound with the exact type the server declared.
  enum_field_types type;
  unsigned decimals;
};

class ResultBase : public Rows {
 public:
  // The connection is held by reference and must outlive the result. names_, columns_ and info_
  // run in parallel, entry i of each describing column i.
  ResultBase(MySQLConn& conn, Context ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  Result<std::vector<std::string>> columns() override { return names_; }
  Result<std::vector<Column>> columnTypes() override { return columns_; }
  Error err() override { return err_; }

 protected:
  void describe(const MYSQL_FIELD* fields, unsigned n, bool withAlias);
  // True when the context has ended; the iteration then ends with its error.
  bool stopped() {
    if (!ctx_.done()) return false;
    err_ = ctx_.err();
    return true;
  }
  Error scanFailure(std::size_t i, std::string_view text) const {
    return Error::make(fmt::format("converting column {} ({}): invalid value '{}'", i, columns_[i].name, text));
  }

  MySQLConn& conn_;
  Context ctx_;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::vector<ColumnInfo> info_;
  Error err_;
  bool done_ = false;      // no more rows will be read
  // Set only once the results behind the rows are drained as well. done_ alone says that fetching
  // has stopped, perhaps on an error; close uses this flag to decide whether the connection can be
  // kept.
  bool complete_ = false;  // every row was read
  bool closed_ = false;
};

void ResultBase::describe(const MYSQL_FIELD* fields, unsigned n, bool withAlias) {
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    std::string name(f.name, f.name_length);
    // For "SELECT o.id, 1+1 FROM orders o" this yields "o.id" and "1+1": a computed column belongs
    // to no table and keeps its bare name.
    if (withAlias && f.table_length > 0) name = std::string(f.table, f.table_length) + "." + name;
    const Conv conv = convOf(f);
    names_.push_back(name);
    columns_.push_back(Column{std::move(name), typeName(f), scanKindOf(conv)});
    info_.push_back(ColumnInfo{conv, f.type, f.decimals});
  }
}

class MySQLConn final : public Conn {
 public:
  // Only stores the settings; mysql_ stays null until connect succeeds. There is one handle and
  // one hook, so only one statement can run at a time.
  MySQLConn(Config cfg, Options opts) : cfg_(std::move(cfg)), opts_(opts) {}
  ~MySQLConn() override { disconnect(); }

  Error ping() override {
    // connect returns at once when a handle exists, so mysql_ping is what really asks the server
    // on an older connection.
    if (Error err = connect(Context())) return err;
    if (mysql_ping(mysql_) != 0) return mysqlError(mysql_);
    return {};
  }

  Result<std::string> serverVersion() override {
    if (Error err = connect(Context())) return err;
    // The server sent its version while connecting, so this needs no further round trip.
    const char* v = mysql_get_server_info(mysql_);
    return std::string(v ? v : "");
  }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql) override;

  const Config& config() const { return cfg_; }
  MYSQL* handle() { return mysql_; }

  // The context's end explains a failure better than the broken connection.
  Error failure(const Context& ctx, Error err) const { return ctx.done() ? ctx.err() : std::move(err); }

  // Makes every pending and later operation on the connection fail at once,
  // so that an abandoned result is not read to its end.
  void breakConnection() {
    if (mysql_ && !broken_) {
      // The socket is shut but the handle stays, because open statements and results still need it
      // to be freed. Their remaining reads then fail at once instead of fetching the unread rows.
      shutdownSocket(mysql_get_socket(mysql_));
      broken_ = true;
    }
  }

  // The statement has ended: the context no longer reaches the socket, and a
  // broken connection is dropped (the next query connects anew).
  void endQuery() {
    hook_.reset();
    if (broken_) disconnect();
  }

 private:
  Error connect(const Context& ctx);
  Error setUpSession();
  void disconnect() {
    // The hook holds a bare socket number, so it goes before the socket is closed. The system may
    // give the number to another connection, which a context ending later would otherwise shut.
    hook_.reset();
    if (mysql_) mysql_close(mysql_);
    mysql_ = nullptr;
    broken_ = false;
  }

  Config cfg_;
  Options opts_;
  MYSQL* mysql_ = nullptr;
  bool broken_ = false;
  DoneHook hook_;
};

// An unbuffered prepared statement: the binary protocol.
class BinaryRows final : public ResultBase {
 public:
  // Takes over stmt and meta; close frees both. bind must succeed before the first call of next.
  BinaryRows(MySQLConn& conn, Context ctx, MYSQL_STMT* stmt, MYSQL_RES* meta)
      : ResultBase(conn, std::move(ctx)), stmt_(stmt), meta_(meta) {}
  ~BinaryRows() override { close(); }

  Error bind();
  bool next() override;
  Error scan(std::span<Cell> cells) override;
  void close() override;

 private:
  struct Slot {
    // The client library writes a column's value into one of these fields, chosen by the column's
    // conv. The binds hold the fields' addresses, so slots_ must not be resized once bind has
    // filled them in.
    std::int64_t i = 0;
    float f32 = 0;
    double f64 = 0;
    MYSQL_TIME tm{};
    std::string buf;
    // Cells for dates and times point into this array, so their text lasts until scan formats the
    // column again.
    char text[64];
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };
  void point(std::size_t i);
  bool refetchTruncated();

  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
  // A buffer grew for the current row; the client learns of it before the
  // next fetch (binding anew in the middle of a row loses the row's values
  // with some versions of the client library).
  bool rebindPending_ = false;
};

// Aims bind i at the fields of slot i. It has to run again whenever buf is resized, since both its
// address and its size may have changed.
void BinaryRows::point(std::size_t i) {
  Slot& s = slots_[i];
  MYSQL_BIND& b = binds_[i];
  std::memset(&b, 0, sizeof b);
  b.length = &s.length;
  b.is_null = &s.isNull;
  b.error = &s.error;
  switch (info_[i].conv) {
    case Conv::Int:
    case Conv::Uint:
      // Integers of every width are fetched as 64 bits and widened by the library. The unsigned
      // flag has to match the column, or BIGINT UNSIGNED values above the signed range are
      // reported as truncated.
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.i;
      b.is_unsigned = info_[i].conv == Conv::Uint;
      break;
    case Conv::Float32:
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &s.f32;
      break;
    case Conv::Double:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.f64;
      break;
    case Conv::Date:
    case Conv::DateTime:
    case Conv::TimeOfDay:
      b.buffer_type = info_[i].type;
      b.buffer = &s.tm;
      b.buffer_length = sizeof s.tm;
      break;
    case Conv::Null:
    case Conv::Bytes:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = s.buf.data();
      b.buffer_length = s.buf.size();
      break;
  }
}

Error BinaryRows::bind() {
  const unsigned n = mysql_num_fields(meta_);
  describe(mysql_fetch_fields(meta_), n, conn_.config().columnsWithAlias);
  // Both vectors get their final size before point takes any address into them.
  slots_.resize(n);
  binds_.resize(n);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  // A VARCHAR(10) with four bytes a character declares 40 and gets 41 bytes at once; short columns
  // get 16, and a LONGTEXT starts with 4096.
  for (unsigned i = 0; i < n; ++i) {
    // Room for typical values at once; longer ones grow the buffer.
    slots_[i].buf.resize(std::clamp<unsigned long>(fields[i].length + 1, 16, 4096));
    point(i);
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return mysqlError(stmt_);
  return {};
}

bool BinaryRows::refetchTruncated() {
  bool rebound = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    // After a truncated fetch s.length holds the full length of the value, while buf has only its
    // beginning. Comparing the two finds the columns that need more room.
    if (s.isNull || binds_[i].buffer_type != MYSQL_TYPE_STRING || s.length <= s.buf.size()) continue;
    // Half as much again is added, so a value of 10000 bytes gets 15000 and slightly longer ones
    // in later rows need no new buffer.
    s.buf.resize(s.length + s.length / 2);
    point(i);
    rebound = true;
    // Offset 0 reads the whole value of the current row again, this time into the larger buffer.
    if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
      err_ = conn_.failure(ctx_, mysqlError(stmt_));
      return false;
    }
  }
  rebindPending_ = rebindPending_ || rebound;
  return true;
}

bool BinaryRows::next() {
  if (done_) return false;
  if (stopped()) {
    done_ = true;
    return false;
  }
  if (rebindPending_) {
    rebindPending_ = false;
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      err_ = mysqlError(stmt_);
      done_ = true;
      return false;
    }
  }
  const int rc = mysql_stmt_fetch(stmt_);
  if (rc == 0) return true;
  // Truncation is no failure: the row is there, and only the values that did not fit are read
  // again.
  if (rc == MYSQL_DATA_TRUNCATED) {
    if (refetchTruncated()) return true;
    done_ = true;
    return false;
  }
  done_ = true;
  // The rows have ended, but a procedure call still has its status or further results waiting.
  // They are read before the result counts as complete, and an error in them fails the query.
  if (rc != MYSQL_NO_DATA) {
    err_ = conn_.failure(ctx_, mysqlError(stmt_, conn_.handle()));
  } else if (Error err = drainResults(stmt_, conn_.handle(), ctx_)) {
    err_ = conn_.failure(ctx_, std::move(err));
  } else {
    complete_ = true;
  }
  return false;
}

Error BinaryRows::scan(std::span<Cell> cells) {
  const Config& cfg = conn_.config();
  // next has already fetched the values, so this only converts them and may be repeated for the
  // same row. Surplus cells are left untouched.
  for (std::size_t i = 0; i < slots_.size() && i < cells.size(); ++i) {
    Slot& s = slots_[i];
    if (s.isNull) {
      cells[i] = Cell::null();
      continue;
    }
    const ColumnInfo& info = info_[i];
    switch (info.conv) {
      case Conv::Null:
        cells[i] = Cell::null();
        break;
      case Conv::Int:
        cells[i] = Cell::integer(s.i);
        break;
      case Conv::Uint:
        // The slot stores the bits in a signed field: 18446744073709551615 lies there as -1, and
        // the cast restores it.
        cells[i] = Cell::unsignedInteger(static_cast<std::uint64_t>(s.i));
        break;
      case Conv::Float32:
        cells[i] = Cell::floating(info.decimals < floatingDecimals
                                      ? withScale(static_cast<double>(s.f32), info.decimals)
                                      : shortestSingle(s.f32));
        break;
      case Conv::Double:
        cells[i] = Cell::floating(info.decimals < floatingDecimals ? withScale(s.f64, info.decimals) : s.f64);
        break;
      case Conv::Bytes:
        // The view points into the slot's buffer, which the next fetch overwrites.
        cells[i] = Cell::bytes(std::string_view(s.buf.data(), s.length));
        break;
      case Conv::Date:
      case Conv::DateTime:
        if (cfg.parseTime) {
          const MYSQL_TIME& t = s.tm;
          cells[i] = Cell::time(timeFromFields(cfg.loc, t.year, t.month, t.day, t.hour, t.minute, t.second,
                                               t.second_part));
          break;
        }
        // Without parseTime a date is handed out as text, formatted like a time of day.
        [[fallthrough]];
      case Conv::TimeOfDay: {
        const std::size_t n = formatTemporal(s.text, s.tm, info.conv, info.decimals);
        const std::string_view text(s.text, n);
        // A TIME gives bytes and a date gives text, the same kinds TextRows::scan produces, so
        // callers see no difference between the protocols.
        cells[i] = info.conv == Conv::TimeOfDay ? Cell::bytes(text) : Cell::text(text);
        break;
      }
    }
  }
  return {};
}

void BinaryRows::close() {
  if (closed_) return;
  closed_ = true;
  // Freeing an unbuffered result reads its remaining rows first, which could take very long.
  // Shutting the socket beforehand ends that reading at once, at the price of a new connection for
  // the next query.
  if (!complete_) conn_.breakConnection();
  if (meta_) mysql_free_result(meta_);
  if (stmt_) mysql_stmt_close(stmt_);
  meta_ = nullptr;
  stmt_ = nullptr;
  // Comes last because it may close the connection's handle, which the calls freeing the result
  // and the statement still use.
  conn_.endQuery();
}

// mysql_use_result: the text protocol, for what cannot be prepared.
class TextRows final : public ResultBase {
 public:
  TextRows(MySQLConn& conn, Context ctx, MYSQL_RES* res) : ResultBase(conn, std::move(ctx)), res_(res) {
    describe(mysql_fetch_fields(res_), mysql_num_fields(res_), conn.config().columnsWithAlias);
  }
  ~TextRows() override { close(); }

  bool next() override;
  Error scan(std::span<Cell> cells) override;
  void close() override;

 private:
  MYSQL_RES* res_;
  // row_ and lengths_ point into the library's storage for the current row and are replaced by the
  // next fetch, so scan needs a preceding next that returned true.
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
};

bool TextRows::next() {
  if (done_) return false;
  if (stopped()) {
    done_ = true;
    return false;
  }
  row_ = mysql_fetch_row(res_);
  if (row_) {
    // Values may contain zero bytes, so their lengths cannot be found by looking for a terminator.
    lengths_ = mysql_fetch_lengths(res_);
    return true;
  }
  done_ = true;
  MYSQL* m = conn_.handle();
  if (mysql_errno(m) != 0) {
    err_ = conn_.failure(ctx_, mysqlError(m));
    return false;
  }
  // The library wants a result freed before the next one is asked for. The null pointer keeps
  // close from freeing it a second time.
  mysql_free_result(res_);
  res_ = nullptr;
  if (Error err = drainResults(m, ctx_)) {
    err_ = conn_.failure(ctx_, std::move(err));
  } else {
    complete_ = true;
  }
  return false;
}

Error TextRows::scan(std::span<Cell> cells) {
  const Config& cfg = conn_.config();
  for (std::size_t i = 0; i < info_.size() && i < cells.size(); ++i) {
    // A null pointer is SQL NULL; an empty string has a valid pointer and length 0.
    if (!row_[i]) {
      cells[i] = Cell::null();
      continue;
    }
    const std::string_view text(row_[i], lengths_[i]);
    const ColumnInfo& info = info_[i];
    switch (info.conv) {
      case Conv::Null:
        cells[i] = Cell::null();
        break;
      case Conv::Int: {
        std::int64_t v = 0;
        if (!parseNumber(text, v)) return scanFailure(i, text);
        cells[i] = Cell::integer(v);
        break;
      }
      case Conv::Uint: {
        std::uint64_t v = 0;
        if (!parseNumber(text, v)) return scanFailure(i, text);
        cells[i] = Cell::unsignedInteger(v);
        break;
      }
      case Conv::Float32:
      case Conv::Double: {
        double v = 0;
        // The server has already rounded the digits it prints, so a column with a fixed scale
        // needs no withScale here.
        if (!parseNumber(text, v)) return scanFailure(i, text);
        cells[i] = Cell::floating(v);
        break;
      }
      case Conv::Bytes:
      case Conv::TimeOfDay:
        cells[i] = Cell::bytes(text);
        break;
      case Conv::Date:
      case Conv::DateTime:
        if (cfg.parseTime) {
          Time t;
          if (!parseTemporal(text, cfg.loc, t)) return scanFailure(i, text);
          cells[i] = Cell::time(t);
        } else {
          cells[i] = Cell::text(text);
        }
        break;
    }
  }
  return {};
}

void TextRows::close() {
  if (closed_) return;
  closed_ = true;
  // The same rule as in BinaryRows::close: the connection survives only when nothing is left to
  // read on it.
  if (!complete_) conn_.breakConnection();
  if (res_) mysql_free_result(res_);
  res_ = nullptr;
  conn_.endQuery();
}


unsigned secondsCeil(std::chrono::nanoseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  // The library counts whole seconds, so 200 ms become 1. A deadline already past gives a negative
  // count, which is raised to 1 before the cast to unsigned could turn it into a huge one.
  return static_cast<unsigned>(std::clamp<std::int64_t>(s, 1, 31536000));
}

std::string charsetOfCollation(const std::string& collation) {
  // "utf8mb4_general_ci" gives "utf8mb4"; "binary" has no underscore and is returned whole.
  const std::size_t us = collation.find('_');
  return us == std::string::npos ? collation : collation.substr(0, us);
}

Error MySQLConn::connect(const Context& ctx) {
  // An existing handle is used as it is. mysql_ is set only after mysql_real_connect succeeds, so
  // a failure before that frees the local handle m instead.
  if (mysql_) return {};
  initLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error::make("out of memory allocating a MySQL handle");

  std::optional<std::chrono::nanoseconds> connectTimeout = cfg_.timeout;
  if (const auto deadline = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
    // The shorter limit wins: with 10 seconds configured and 3 left until the deadline, the
    // attempt gets 3.
    if (!connectTimeout || left < *connectTimeout) connectTimeout = left;
  }
  if (connectTimeout) {
    const unsigned s = secondsCeil(*connectTimeout);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg_.readTimeout) {
    const unsigned s = secondsCeil(*cfg_.readTimeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg_.writeTimeout) {
    const unsigned s = secondsCeil(*cfg_.writeTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An authentication plugin the server asks for and that is not linked in
  // is looked for only where no user can put one.
  if (const std::string dir = platform::mysqlPluginDirectory(); !dir.empty()) {
    mysql_options(m, MYSQL_PLUGIN_DIR, dir.c_str());
  }
  // LOAD DATA LOCAL lets the server ask the client for a file, so it stays off unless the
  // configuration allows all files.
  const unsigned localInfile = cfg_.allowAllFiles ? 1 : 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // BinaryRows::next depends on this report to fetch long values again. Without it scan would
  // build a view longer than the buffer.
  const my_bool report = 1;
  mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &report);
  if (cfg_.allowCleartextPasswords) {
    const my_bool on = 1;
    mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &on);
  }
  if (cfg_.maxAllowedPacket) {
    const unsigned long n = cfg_.maxAllowedPacket;
    mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &n);
  }
  if (cfg_.net == "tcp") {
    // On Unix the library takes the host "localhost" to mean the local socket; naming the protocol
    // keeps it on TCP.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  }
  if (cfg_.tls != TlsMode::Off) {
    // SkipVerify sets enforce alone, Verify sets both, and Preferred sets neither.
    const my_bool enforce = cfg_.tls != TlsMode::Preferred;
    const my_bool verify = cfg_.tls == TlsMode::Verify;
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (verify) {
      // The trust store the rest of the agent honours; UTF-8, which OpenSSL
      // opens with the wide calls on Windows.
      const auto file = platform::getEnv("SSL_CERT_FILE");
      if (file && !file->empty()) mysql_options(m, MYSQL_OPT_SSL_CA, file->c_str());
      const auto dir = platform::getEnv("SSL_CERT_DIR");
      if (dir && !dir->empty()) mysql_options(m, MYSQL_OPT_SSL_CAPATH, dir->c_str());
    }
  }

  // Needed for procedure calls that return rows; it does not by itself allow several statements in
  // one query.
  unsigned long flags = CLIENT_MULTI_RESULTS;
  if (cfg_.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  if (cfg_.clientFoundRows) flags |= CLIENT_FOUND_ROWS;
  const bool tcp = cfg_.net == "tcp";
  const char* db = cfg_.dbName.empty() ? nullptr : cfg_.dbName.c_str();
  // For anything but TCP, addr is passed as the socket name and the port is 0.
  if (!mysql_real_connect(m, tcp ? cfg_.host.c_str() : "localhost", cfg_.user.c_str(), cfg_.passwd.c_str(), db,
                          tcp ? cfg_.port : 0, tcp ? nullptr : cfg_.addr.c_str(), flags)) {
    // The message lives in the handle, so it is copied before mysql_close.
    Error err = mysqlError(m);
    mysql_close(m);
    return err;
  }
  mysql_ = m;
  // Without certificate checks the library quietly accepts a server that
  // offers no TLS; a connection that asked for TLS must not go on in clear.
  if ((cfg_.tls == TlsMode::Verify || cfg_.tls == TlsMode::SkipVerify) && !mysql_get_ssl_cipher(m)) {
    disconnect();
    return Error::make("TLS requested but server does not support TLS");
  }
  if (Error err = setUpSession()) {
    disconnect();
    return err;
  }
  return {};
}

Error MySQLConn::setUpSession() {
  auto exec = [&](const std::string& sql) -> Error {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return mysqlError(mysql_);
    return {};
  };
  if (!cfg_.charsets.empty()) {
    Error last;
    // The character sets are tried in order and the first one the server accepts wins; an error is
    // returned only when the last one fails too.
    for (const std::string& cs : cfg_.charsets) {
      std::string sql = "SET NAMES " + cs;
      // A collation belongs to one character set, and the server refuses it with another. With
      // utf8mb4_czech_ci, only the attempt for utf8mb4 names it.
      if (!cfg_.collation.empty() && charsetOfCollation(cfg_.collation) == cs) sql += " COLLATE " + cfg_.collation;
      last = exec(sql);
      if (!last) break;
    }
    if (last) return last;
  } else if (!cfg_.collation.empty()) {
    if (Error err = exec("SET NAMES " + charsetOfCollation(cfg_.collation) + " COLLATE " + cfg_.collation)) {
      return err;
    }
  }
  if (!cfg_.params.empty()) {
    std::string sql = "SET ";
    for (std::size_t i = 0; i < cfg_.params.size(); ++i) {
      if (i) sql += ",";
      // Values are inserted as written, giving for example "SET a=1,b=2", so a string value has to
      // bring its own quotes.
      sql += cfg_.params[i].first + "=" + cfg_.params[i].second;
    }
    if (Error err = exec(sql)) return err;
  }
  return {};
}

Result<std::unique_ptr<Rows>> MySQLConn::query(const Context& ctx, std::string_view sql) {
  if (ctx.done()) return ctx.err();
  if (Error err = connect(ctx)) return failure(ctx, std::move(err));
  const my_socket sock = mysql_get_socket(mysql_);
  // Shutting the socket is what wakes a library call blocked in a read. While connect runs no hook
  // is in place; the deadline reaches it only through the timeouts.
  hook_ = ctx.onDone([sock] { shutdownSocket(sock); });
  // A failure on the way in leaves the connection for the next query only
  // when it is sound.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Rows>> {
    Error out = failure(ctx, std::move(err));
    // The ended context may have shut the socket, so the connection is dropped. After a plain SQL
    // error, such as a syntax error, it is kept.
    if (ctx.done()) broken_ = true;
    endQuery();
    return out;
  };

  if (!opts_.textProtocol && !cfg_.multiStatements) {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (!stmt) return fail(mysqlError(mysql_));
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      // Number and message belong to the statement and are read before it is closed.
      const unsigned no = mysql_stmt_errno(stmt);
      Error err = mysqlError(stmt);
      mysql_stmt_close(stmt);
      if (no != ER_UNSUPPORTED_PS) return fail(std::move(err));
      stmt = nullptr;  // run it as text below
    }
    if (stmt) {
      if (mysql_stmt_execute(stmt) != 0) {
        Error err = mysqlError(stmt, mysql_);
        mysql_stmt_close(stmt);
        return fail(std::move(err));
      }
      MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
      // No metadata means no columns. Results that a procedure call still has waiting are drained,
      // so that the connection is ready for the next query.
      if (!meta) {
        Error err = drainResults(stmt, mysql_, ctx);
        mysql_stmt_close(stmt);
        if (err) return fail(std::move(err));
        endQuery();
        return std::unique_ptr<Rows>(std::make_unique<NoRows>());
      }
      auto rows = std::make_unique<BinaryRows>(*this, ctx, stmt, meta);
      if (Error err = rows->bind()) {
        // rows owns stmt and meta by now, and its close also ends the query, so fail is not used
        // here.
        rows->close();
        return failure(ctx, std::move(err));
      }
      return std::unique_ptr<Rows>(std::move(rows));
    }
  }

  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return fail(mysqlError(mysql_));
  // The first result with columns is the query's; statements before it
  // (SET, INSERT, ...) report counts only.
  for (;;) {
    // For "SET @a=1; SELECT @a" the first round finds no columns and moves on, and the second
    // returns the rows. Results behind those are drained by TextRows::next.
    if (MYSQL_RES* res = mysql_use_result(mysql_)) {
      return std::unique_ptr<Rows>(std::make_unique<TextRows>(*this, ctx, res));
    }
    if (mysql_errno(mysql_) != 0) return fail(mysqlError(mysql_));
    if (!mysql_more_results(mysql_)) break;
    const int rc = mysql_next_result(mysql_);
    if (rc > 0) return fail(mysqlError(mysql_));
    if (rc < 0) break;
  }
  endQuery();
  return std::unique_ptr<Rows>(std::make_unique<NoRows>());
}

}  // namespace

Result<std::unique_ptr<Conn>> open(std::string_view dsn, Options options) {
  // Only the connection string is parsed here; a malformed one fails at once, an unreachable
  // server not before the first ping or query.
  auto cfg = parseDSN(dsn);
  if (!cfg) return cfg.error();
  return std::unique_ptr<Conn>(std::make_unique<MySQLConn>(std::move(*cfg), options));
}

}  // namespace velto::db::mysql
