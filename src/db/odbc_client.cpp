/*
 * Runs SQL over one lazily opened ODBC connection and turns each fetched row into typed cells. The
 * first ping, serverVersion or query resolves the connection string and logs in; later calls reuse
 * that handle. A query allocates a statement, hands it to a row reader, arms cancellation,
 * executes, and then describes the columns, which fixes a fetch plan per column. The caller
 * alternates next and scan, looks at err once next returns false, and closes the rows before the
 * connection goes. Context, deadline and cancel hook are shared between the calling thread and the
 * context's thread, with a mutex around the diagnostics.
 */
#include "db/odbc_client.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/context.h"
#include "db/odbc_connstr.h"
#include "db/odbc_values.h"
#include "db/timezone.h"
#include "platform/files.h"

namespace velto::db::odbc {
namespace {

// The date and time fields that the ODBC timestamp structures share.
template <typename T>
Time timeOf(const T& v) {
  Time t;
  t.year = v.year;
  t.month = static_cast<std::uint8_t>(v.month);
  t.day = static_cast<std::uint8_t>(v.day);
  t.hour = static_cast<std::uint8_t>(v.hour);
  t.minute = static_cast<std::uint8_t>(v.minute);
  t.second = static_cast<std::uint8_t>(v.second);
  // ODBC gives a timestamp's fraction in billionths of a second, so half a second arrives as
  // 500000000 and needs no scaling.
  t.nanos = v.fraction;
  return t;
}

// Text crosses the ODBC boundary as UTF-8 through the narrow functions on
// unixODBC (FreeTDS is told ClientCharset=UTF-8) and as UTF-16 through the
// wide ones on Windows, whose narrow functions use the ANSI code page.
#ifdef _WIN32
using Char = SQLWCHAR;
constexpr SQLSMALLINT textCType = SQL_C_WCHAR;

std::basic_string<SQLWCHAR> toNative(std::string_view utf8) {
  std::basic_string<SQLWCHAR> out;
  if (utf8.empty()) return out;
  // The first call has no output buffer and just measures; the second fills exactly n UTF-16
  // units. The explicit input length means no terminator is counted. Empty input has to return
  // earlier, because MultiByteToWideChar treats a length of 0 as an error.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), reinterpret_cast<wchar_t*>(out.data()),
                      n);
  return out;
}

// Measures first, then converts straight into the grown tail of out, so readLong can build a long
// value piece by piece without temporaries. A length of 0 returns at once, since
// WideCharToMultiByte fails on it.
void appendUtf8(std::string& out, const SQLWCHAR* s, size_t n) {
  if (n == 0) return;
  const int len = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(s), static_cast<int>(n), nullptr,
                                      0, nullptr, nullptr);
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(len));
  WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(s), static_cast<int>(n), out.data() + at, len,
                      nullptr, nullptr);
}
#else
using Char = SQLCHAR;
constexpr SQLSMALLINT textCType = SQL_C_CHAR;

std::basic_string<SQLCHAR> toNative(std::string_view utf8) {
  return std::basic_string<SQLCHAR>(reinterpret_cast<const SQLCHAR*>(utf8.data()), utf8.size());
}

void appendUtf8(std::string& out, const SQLCHAR* s, size_t n) { out.append(reinterpret_cast<const char*>(s), n); }
#endif

std::string toUtf8(const Char* s, size_t n) {
  std::string out;
  appendUtf8(out, s, n);
  return out;
}

// A length the driver reported for text it wrote into a buffer, cut at the
// first NUL: some report more (under Wine the host drivers count a wide
// name's UTF-8 bytes).
size_t writtenLength(const Char* s, SQLSMALLINT reported, size_t capacity) {
  // A negative length is raised to 0 before the cast, which would otherwise make it huge. With
  // capacity 511 and a reported 600, the search for the NUL covers 511 characters and stays inside
  // the buffer.
  const size_t n = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(reported, 0)), capacity);
  return static_cast<size_t>(std::find(s, s + n, Char{0}) - s);
}

// "[SQLSTATE] message" of every diagnostic record, joined by "; ".
Error diagnostics(SQLSMALLINT type, SQLHANDLE h, std::string_view fallback) {
  std::string text;
  // Diagnostic records are numbered from 1, and the first number without a record ends the loop.
  // The limit of 20 bounds the message if a driver keeps supplying records.
  for (SQLSMALLINT i = 1; i <= 20; ++i) {
    Char state[6];
    Char msg[2048];
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
#ifdef _WIN32
    const SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg, 2048, &len);
#else
    const SQLRETURN rc = SQLGetDiagRec(type, h, i, state, &native, msg, 2048, &len);
#endif
    if (!SQL_SUCCEEDED(rc)) break;
    if (!text.empty()) text += "; ";
    // A SQLSTATE is five characters plus a NUL. For the message, len is the full length even when
    // the text was cut, so a message of 3000 characters is read as 2047, the buffer less its
    // terminator.
    text += fmt::format("[{}] {}", toUtf8(state, 5), toUtf8(msg, std::min<size_t>(static_cast<size_t>(len), 2047)));
  }
  if (text.empty()) text = std::string(fallback);
  return Error::make(std::move(text));
}

// Compares the SQLSTATE of the first diagnostic record alone. The message buffer can be tiny:
// cutting the text yields SQL_SUCCESS_WITH_INFO, which still counts as success, and the state is
// written in full.
bool hasState(SQLSMALLINT type, SQLHANDLE h, const char* wanted) {
  Char state[6];
  Char msg[8];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
#ifdef _WIN32
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, h, 1, state, &native, msg, 8, &len))) return false;
#else
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, msg, 8, &len))) return false;
#endif
  return toUtf8(state, 5) == wanted;
}

// Turns a remaining time into the whole seconds ODBC timeouts take. Rounding up keeps the driver
// from giving up before the deadline: 2.1 s becomes 3. The lower bound matters because 0 means no
// timeout to ODBC, so a deadline already passed gives 1; the upper bound is 365 days.
unsigned secondsCeil(Clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<unsigned>(std::clamp<std::int64_t>(s, 1, 86400 * 365));
}

// Owns one statement handle and reads its first result that has columns. The expected order is
// cancelOnDone, execution by the connection, describe, then next and scan in turn, and close. The
// cancel hook captures this, so the object must stay at one address while the hook is armed; query
// keeps it behind a unique_ptr for that.
class OdbcRows final : public Rows {
 public:
  OdbcRows(SQLHSTMT stmt, Context ctx) : stmt_(stmt), ctx_(std::move(ctx)) {}
  ~OdbcRows() override { close(); }

  // Cancels the running statement when the context ends.
  void cancelOnDone();
  Error describe(Dialect dialect);
  Result<std::vector<std::string>> columns() override { return names_; }
  Result<std::vector<Column>> columnTypes() override { return columns_; }
  bool next() override;
  Error scan(std::span<Cell> cells) override;
  Error err() override { return err_; }
  void close() override;

  // The context's error once it ended, else the statement's diagnostics.
  Error failure(std::string_view what) {
    // The context is asked first because a statement stopped by the cancel hook leaves diagnostics
    // of its own, which would hide the real reason, such as a passed deadline.
    if (ctx_.done()) return ctx_.err();
    std::lock_guard<std::mutex> lock(diagMu_);
    return diagnostics(SQL_HANDLE_STMT, stmt_, what);
  }

 private:
  Error readLong(std::size_t i, SQLSMALLINT ctype, std::string& out, bool& isNull);
  bool warned(const char* state) {
    std::lock_guard<std::mutex> lock(diagMu_);
    return hasState(SQL_HANDLE_STMT, stmt_, state);
  }
  Error nextResult(bool& more);
  Error drain();

  SQLHSTMT stmt_;
  Context ctx_;
  // A cancel from the context's thread and a read of the diagnostics never
  // overlap: FreeTDS frees a statement's records when it is cancelled
  // between calls. The calls that wait for the server do not take it, so a
  // hanging statement can still be cancelled.
  std::mutex diagMu_;
  AfterDone cancelHook_;
  Dialect dialect_ = Dialect::Generic;
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  // Parallel to names_, columns_ and buffers_: the same index means the same column in all four.
  // describe fills them together, and scan switches on the plan's fetch kind.
  std::vector<ColumnPlan> plans_;
  // One reusable buffer per column, from which scan builds text, decimal, binary and GUID cells.
  // The next scan overwrites it, so a row has to be used before the following one is read.
  std::vector<std::string> buffers_;
  // Set by next when it stops for a reason other than a clean end. Errors from scan and describe
  // are returned directly and not kept here.
  Error err_;
  // Once set, next does not touch the statement again. That matters after drain, which has moved
  // the statement past the result that columns_ describes.
  bool done_ = false;
  bool closed_ = false;
};

// Holds one environment and one connection handle, made on first use and kept until destruction.
// Rows returned by query use statements allocated on that connection, and SQLDisconnect releases
// those too, so close the rows before destroying this object.
class OdbcConn final : public Conn {
 public:
  // The connection string is read only when the first connection is made.
  enum class Source { Raw, SqlServer, Access };
  OdbcConn(std::string connString, Source source, Dialect dialect)
      : original_(std::move(connString)), source_(source), dialect_(dialect) {}
  ~OdbcConn() override { disconnect(); }

  Error ping() override { return connect(Context()); }

  // "Microsoft SQL Server 16.00.4135", from the driver's own report.
  Result<std::string> serverVersion() override {
    if (Error err = connect(Context())) return err;
    std::string out;
    // The name and the version are asked for separately and joined by a space. An answer that
    // fails or is empty is left out without an error, so the result may be just one of them or an
    // empty string.
    for (const SQLUSMALLINT what : {SQLUSMALLINT{SQL_DBMS_NAME}, SQLUSMALLINT{SQL_DBMS_VER}}) {
      Char buf[256];
      SQLSMALLINT len = 0;
#ifdef _WIN32
      const SQLRETURN rc = SQLGetInfoW(dbc_, what, buf, sizeof buf, &len);
#else
      const SQLRETURN rc = SQLGetInfo(dbc_, what, buf, sizeof buf, &len);
#endif
      if (!SQL_SUCCEEDED(rc)) continue;
      // The length is in bytes; a longer answer was cut to the buffer.
      const std::string text = toUtf8(buf, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof buf - sizeof(Char)) / sizeof(Char));
      if (text.empty()) continue;
      if (!out.empty()) out.push_back(' ');
      out.append(text);
    }
    return out;
  }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql) override {
    if (ctx.done()) return ctx.err();
    // If the context ended during the login, its error replaces the driver's, which would merely
    // say that the login failed.
    if (Error err = connect(ctx)) return ctx.done() ? ctx.err() : err;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) {
      return diagnostics(SQL_HANDLE_DBC, dbc_, "cannot allocate a statement");
    }
    // The driver gets a limit of its own besides the cancel hook. As it is rounded up, 2.3 s left
    // is passed as 3, and the hook normally acts first. The result is not checked: a driver
    // without this attribute still runs the statement.
    if (const auto deadline = ctx.deadline()) {
      const SQLULEN seconds = secondsCeil(*deadline - Clock::now());
      SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), SQL_IS_UINTEGER);
    }
    // From here the rows object owns stmt, so the error paths below close it instead of freeing
    // the handle. The hook is armed before execution, because the execute call itself may hang
    // waiting for the server.
    auto rows = std::make_unique<OdbcRows>(stmt, ctx);
    rows->cancelOnDone();
    const auto text = toNative(sql);
#ifdef _WIN32
    SQLRETURN rc = SQLExecDirectW(stmt, const_cast<SQLWCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
#else
    SQLRETURN rc = SQLExecDirect(stmt, const_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
#endif
    // Under ODBC 3, SQL_NO_DATA is the answer to an UPDATE or DELETE that matched no rows. That is
    // a valid outcome, not a failure.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA) {
      // The diagnostics are read before close, since freeing the statement discards its records.
      Error err = rows->failure("statement failed");
      rows->close();
      return err;
    }
    if (Error err = rows->describe(dialect_)) {
      rows->close();
      return err;
    }
    return std::unique_ptr<Rows>(std::move(rows));
  }

 private:
  // Fills connString_ from original_, translating it for the SQL Server and Access sources. It
  // runs again on each connection attempt until one succeeds. loginTimeout_ is set for SQL Server
  // alone and accessFile_ for Access alone; connect relies on their empty values otherwise.
  Error resolve() {
    if (source_ == Source::SqlServer) {
#ifdef _WIN32
      auto target = translateSqlServer(original_, SqlServerDriver::Microsoft);
#else
      auto target = translateSqlServer(original_, SqlServerDriver::FreeTDS);
#endif
      if (!target) return target.error();
      connString_ = std::move(target->connString);
      loginTimeout_ = target->loginTimeoutSeconds;
    } else if (source_ == Source::Access) {
      auto target = translateAccess(original_);
      if (!target) return target.error();
      connString_ = std::move(target->connString);
      accessFile_ = std::move(target->file);
    } else {
      connString_ = original_;
    }
    return {};
  }

  Error connect(const Context& ctx) {
    // dbc_ is assigned only after a successful login, so a non-null handle doubles as the
    // connected flag. A failed attempt leaves it null, and the next call starts over from the
    // string.
    if (dbc_ != SQL_NULL_HDBC) return {};
    if (Error err = resolve()) return err;
    if (!accessFile_.empty()) {
      // mdbtools reports a missing or unreadable file poorly; say it plainly.
#ifdef _WIN32
      // Wide: a Pohoda folder such as C:\Účetnictví is outside the ANSI code page.
      if (auto f = platform::File::openRead(accessFile_); !f) {
        return Error::make(fmt::format("cannot open Access database file '{}': {}", accessFile_, f.error()));
      }
#else
      if (FILE* f = std::fopen(accessFile_.c_str(), "rb")) {
        std::fclose(f);
      } else {
        return Error::make(fmt::format("cannot open Access database file '{}': {}", accessFile_,
                                       std::strerror(errno)));
      }
#endif
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
      env_ = SQL_NULL_HENV;
      return Error::make("cannot allocate an ODBC environment");
    }
    // The ODBC version has to be declared before a connection handle is allocated from the
    // environment; the driver manager refuses the allocation otherwise.
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc))) {
      Error err = diagnostics(SQL_HANDLE_ENV, env_, "cannot allocate an ODBC connection");
      disconnect();
      return err;
    }
    // The shorter of the configured timeout and the time left wins, with 0 meaning none
    // configured. A setting of 30 with 4.2 s left gives 5, and 0 with 4.2 s left also gives 5.
    // Without a deadline 30 stays 30, while 0 leaves the attribute unset and the driver's default
    // in force.
    unsigned timeout = loginTimeout_;
    if (const auto deadline = ctx.deadline()) {
      const unsigned left = secondsCeil(*deadline - Clock::now());
      if (timeout == 0 || left < timeout) timeout = left;
    }
    if (timeout > 0) {
      SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
    }
    const auto in = toNative(connString_);
    Char out[1024];
    SQLSMALLINT outLen = 0;
#ifdef _WIN32
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(in.data()),
                                           static_cast<SQLSMALLINT>(in.size()), out, 1024, &outLen,
                                           SQL_DRIVER_NOPROMPT);
#else
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, const_cast<SQLCHAR*>(in.data()),
                                          static_cast<SQLSMALLINT>(in.size()), out, 1024, &outLen,
                                          SQL_DRIVER_NOPROMPT);
#endif
    if (!SQL_SUCCEEDED(rc)) {
      Error err = diagnostics(SQL_HANDLE_DBC, dbc, "cannot connect");
      // disconnect looks at dbc_, which is still null here, so the local handle must be freed by
      // hand. It has to go before disconnect frees the environment it was allocated from.
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      disconnect();
      if (!accessFile_.empty()) {
        return Error::wrap(fmt::format("cannot read Access database file '{}'", accessFile_), err);
      }
      return err;
    }
    dbc_ = dbc;
    return {};
  }

  // Releases in the order ODBC demands: end the session, free the connection, then free the
  // environment, which cannot go while a connection handle exists. Nulling each handle makes a
  // second call harmless and lets connect use this to clear a half-made state that has just an
  // environment.
  void disconnect() {
    if (dbc_ != SQL_NULL_HDBC) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = SQL_NULL_HDBC;
    }
    if (env_ != SQL_NULL_HENV) {
      SQLFreeHandle(SQL_HANDLE_ENV, env_);
      env_ = SQL_NULL_HENV;
    }
  }

  std::string original_;
  Source source_;
  Dialect dialect_;
  std::string connString_;
  unsigned loginTimeout_ = 0;
  // Empty unless the source is Access. A non-empty path makes connect test that the file opens
  // before involving the driver, and makes it name the file in a login error.
  std::string accessFile_;
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

void OdbcRows::cancelOnDone() {
  // SQLCancel is the one call meant to come from another thread.
  cancelHook_ = ctx_.afterDone([this] {
    std::lock_guard<std::mutex> lock(diagMu_);
    SQLCancel(stmt_);
  });
}

// Moves to the statement's next result; more is false after the last one.
Error OdbcRows::nextResult(bool& more) {
  // Cleared first, so both the end of the results and an error leave it false. Moving on also
  // discards whatever is unread of the current result.
  more = false;
  const SQLRETURN rc = SQLMoreResults(stmt_);
  if (rc == SQL_NO_DATA) return {};
  if (SQL_SUCCEEDED(rc)) {
    more = true;
    return {};
  }
  // A driver without batches has no further results.
  if (!ctx_.done() && warned("IM001")) return {};
  return failure("reading the next result failed");
}

// Reads every result after the one read to its end: an error in a later
// statement of the batch fails the whole.
Error OdbcRows::drain() {
  for (;;) {
    bool more = false;
    if (Error err = nextResult(more)) return err;
    if (!more) return {};
    SQLSMALLINT n = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &n))) return failure("cannot count the columns");
    // A result without columns is a mere row count. It has no cursor, so fetching from it would be
    // an error.
    if (n == 0) continue;
    SQLRETURN rc;
    // Rows are fetched and dropped without reading a column; fetching to the end is what brings
    // out errors raised partway through. The context is checked after each row, so a long later
    // result does not outlive its caller.
    while ((rc = SQLFetch(stmt_)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      if (ctx_.done()) return ctx_.err();
    }
    if (rc != SQL_NO_DATA) return failure("fetch failed");
  }
}

Error OdbcRows::describe(Dialect dialect) {
  dialect_ = dialect;
  SQLSMALLINT n = 0;
  // Statements that only count rows (an INSERT before the SELECT of a batch)
  // come first as results without columns: the first one with columns is
  // the one read. A batch without any reads as no columns and no rows.
  for (;;) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &n))) return failure("cannot count the columns");
    if (n > 0) break;
    bool more = false;
    if (Error err = nextResult(more)) return err;
    // Leaves columns_ empty, which makes next return false without fetching. The results have all
    // been passed by then, so nothing is left for drain either.
    if (!more) return {};
  }
  // ODBC numbers columns from 1 while the vectors start at 0, so column i ends up at index i - 1.
  // scan and readLong add the 1 back.
  for (SQLSMALLINT i = 1; i <= n; ++i) {
    Char name[512];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
#ifdef _WIN32
    SQLRETURN rc = SQLDescribeColW(stmt_, static_cast<SQLUSMALLINT>(i), name, 512, &nameLen, &type, &size, &digits,
                                   &nullable);
#else
    SQLRETURN rc = SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(i), name, 512, &nameLen, &type, &size, &digits,
                                  &nullable);
#endif
    if (!SQL_SUCCEEDED(rc)) return failure("cannot describe a column");
    Char typeName[128];
    SQLSMALLINT typeLen = 0;
#ifdef _WIN32
    rc = SQLColAttributeW(stmt_, static_cast<SQLUSMALLINT>(i), SQL_DESC_TYPE_NAME, typeName, sizeof typeName,
                          &typeLen, nullptr);
#else
    rc = SQLColAttribute(stmt_, static_cast<SQLUSMALLINT>(i), SQL_DESC_TYPE_NAME, typeName, sizeof typeName,
                         &typeLen, nullptr);
#endif
    std::string native;
    if (SQL_SUCCEEDED(rc)) {
      // Here the length is in bytes, unlike the name length above, so it is divided by the
      // character size: on Windows an eight-character type name reports 16 and gives 8. The cap of
      // 127 leaves out the terminator. If the attribute cannot be read, planColumn gets an empty
      // name.
      native = toUtf8(typeName, std::min<size_t>(static_cast<size_t>(typeLen) / sizeof(Char), 127));
    }
    Column col;
    col.name = toUtf8(name, writtenLength(name, nameLen, 511));
    const ColumnPlan plan = planColumn(dialect, type, native, digits, col);
    // The name is copied before col is moved into columns_ on the next line; the other order would
    // read a moved-from string.
    names_.push_back(col.name);
    columns_.push_back(std::move(col));
    plans_.push_back(plan);
  }
  buffers_.resize(plans_.size());
  return {};
}

bool OdbcRows::next() {
  if (done_ || columns_.empty()) return false;
  if (ctx_.done()) {
    err_ = ctx_.err();
    done_ = true;
    return false;
  }
  const SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return true;
  done_ = true;
  // The end of the rows is not the end of the batch. With two statements where the second fails,
  // the first one's rows are handed out normally and the failure then appears here, so callers
  // must check err after next returns false.
  err_ = rc == SQL_NO_DATA ? drain() : failure("fetch failed");
  return false;
}

// Reads a value of any length in pieces. The length the driver reports is
// trusted over its truncation warning, and bounds the reading: FreeTDS warns
// on every read of a sql_variant holding a number or a date while its length
// says the value fit.
Error OdbcRows::readLong(std::size_t i, SQLSMALLINT ctype, std::string& out, bool& isNull) {
  // Repeated SQLGetData calls on one column each continue where the last stopped. With one-byte
  // characters, a text of 5000 bytes comes as 2047, 2047 and 906: left goes from 5000 to 2953 to
  // 906 to 0, and the third round sees that the rest fits and returns.
  out.clear();
  isNull = false;
  const size_t unit = ctype == textCType ? sizeof(Char) : 1;
  // After each text piece the driver writes a NUL inside the room it was given, so one unit less
  // carries data. Binary pieces have none and may fill the buffer.
  const size_t terminator = ctype == SQL_C_BINARY ? 0 : unit;
  Char chunk[2048];
  size_t carried = 0;  // units held back from the last piece, at the front of chunk
  std::optional<size_t> left;  // bytes of the value not read yet, once the driver tells
  for (bool first = true;; first = false) {
    if (!first && ctx_.done()) return ctx_.err();
    SQLLEN ind = 0;
    const SQLLEN room = static_cast<SQLLEN>(sizeof chunk - carried * sizeof(Char));
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(i + 1), ctype, chunk + carried, room, &ind);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return failure("reading a value failed");
    if (ind == SQL_NULL_DATA) {
      isNull = true;
      return {};
    }
    size_t got = static_cast<size_t>(room) - terminator;
    bool more;
    if (ind != SQL_NO_TOTAL && ind >= 0) {
      // Taking the smaller value guards against a driver that repeats the full length on later
      // calls: with 2953 bytes left and 5000 reported again, 2953 counts.
      const size_t rest = left ? std::min(*left, static_cast<size_t>(ind)) : static_cast<size_t>(ind);
      more = rest > got;
      got = std::min(got, rest);
    } else {
      // Without a usable length, the truncation state 01004 decides whether another piece follows.
      // A length learned in an earlier round still caps both the decision and the byte count.
      more = rc == SQL_SUCCESS_WITH_INFO && warned("01004");
      if (left) {
        more = more && *left > got;
        got = std::min(got, *left);
      }
    }
    // Set once, from the first length the driver gives, and counted down after that. The
    // subtraction cannot wrap, because got was already limited to what is left.
    if (!left && ind != SQL_NO_TOTAL && ind >= 0) left = static_cast<size_t>(ind);
    if (left) *left -= got;
    if (ctype == SQL_C_BINARY) {
      out.append(reinterpret_cast<const char*>(chunk), got);
      if (!more) return {};
      continue;
    }
    // The unit held back last time sits at the front of chunk and the driver wrote behind it, so
    // it is counted along with the new data.
    size_t units = carried + got / unit;
    carried = 0;
#ifdef _WIN32
    // A pair the driver split between pieces is converted whole.
    if (more && units > 0 && chunk[units - 1] >= 0xD800 && chunk[units - 1] <= 0xDBFF) {
      // The high half of a surrogate pair is held back when more follows. If a piece ends in D83D
      // and the next begins with DE00, the two end up side by side in chunk and become one
      // character; converted apart, each half would be invalid.
      --units;
      carried = 1;
    }
#endif
    appendUtf8(out, chunk, units);
    // Must come after appendUtf8, as it overwrites the front of the piece just converted.
    if (carried) chunk[0] = chunk[units];
    if (!more) return {};
  }
  // Reached when the driver answers SQL_NO_DATA, meaning the value ended earlier than expected. A
  // unit still held back is written out now; with none, this adds nothing.
  appendUtf8(out, chunk, carried);
  return {};
}

// Goes through the columns from left to right, since many drivers let SQLGetData read them just in
// rising order and once per row. It needs a preceding next that returned true. If cells and
// columns differ in number, the shorter count decides and surplus cells stay untouched.
Error OdbcRows::scan(std::span<Cell> cells) {
  for (std::size_t i = 0; i < plans_.size() && i < cells.size(); ++i) {
    const auto col = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN ind = 0;
    SQLRETURN rc = SQL_SUCCESS;
    Cell& cell = cells[i];
    switch (plans_[i].fetch) {
      case Fetch::Int: {
        SQLBIGINT v = 0;
        // The cell is built from v before the outcome is known, as in the other cases that read
        // straight into a number. The checks after the switch then return the error or replace the
        // cell with null.
        rc = SQLGetData(stmt_, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
        cell = Cell::integer(v);
        break;
      }
      case Fetch::Double: {
        double v = 0;
        rc = SQLGetData(stmt_, col, SQL_C_DOUBLE, &v, sizeof v, &ind);
        cell = Cell::floating(v);
        break;
      }
      case Fetch::Bit: {
        unsigned char v = 0;
        rc = SQLGetData(stmt_, col, SQL_C_BIT, &v, sizeof v, &ind);
        cell = Cell::boolean(v != 0);
        break;
      }
      case Fetch::Text:
      case Fetch::Decimal:
      case Fetch::Bytes: {
        bool isNull = false;
        const SQLSMALLINT ctype = plans_[i].fetch == Fetch::Bytes ? SQL_C_BINARY : textCType;
        if (Error err = readLong(i, ctype, buffers_[i], isNull)) return err;
        if (isNull) {
          cell = Cell::null();
          // Skips the checks after the switch: readLong has already dealt with errors and null,
          // and rc and ind were not set by this column.
          continue;
        }
        if (plans_[i].fetch == Fetch::Decimal) {
          // The rescaled text goes back into the column's buffer first, so the cell is built from
          // storage that outlasts this block and not from a temporary.
          buffers_[i] = decimalWithScale(buffers_[i], plans_[i].scale);
          cell = Cell::bytes(buffers_[i]);
        } else if (plans_[i].fetch == Fetch::Bytes) {
          cell = Cell::bytes(buffers_[i]);
        } else {
          cell = Cell::text(buffers_[i]);
        }
        continue;
      }
      case Fetch::Guid: {
        SQLGUID g{};
        rc = SQLGetData(stmt_, col, SQL_C_GUID, &g, sizeof g, &ind);
        buffers_[i] = guidStorageBytes(g);
        cell = Cell::bytes(buffers_[i]);
        break;
      }
      case Fetch::Date: {
        SQL_DATE_STRUCT d{};
        rc = SQLGetData(stmt_, col, SQL_C_TYPE_DATE, &d, sizeof d, &ind);
        Time t;
        t.year = d.year;
        t.month = static_cast<std::uint8_t>(d.month);
        t.day = static_cast<std::uint8_t>(d.day);
        cell = Cell::time(t);
        break;
      }
      case Fetch::Time: {
        SQL_TIME_STRUCT v{};
        rc = SQLGetData(stmt_, col, SQL_C_TYPE_TIME, &v, sizeof v, &ind);
        Time t;  // on the first day of year 1, as a time of day without date
        t.hour = static_cast<std::uint8_t>(v.hour);
        t.minute = static_cast<std::uint8_t>(v.minute);
        t.second = static_cast<std::uint8_t>(v.second);
        cell = Cell::time(t);
        break;
      }
      case Fetch::Time2:
      case Fetch::Offset: {
        const bool offset = plans_[i].fetch == Fetch::Offset;
        SsTimestampOffset v{};  // aligned for either struct, as the driver checks
        const SQLLEN size = offset ? sizeof(SsTimestampOffset) : sizeof(SsTime2);
        rc = SQLGetData(stmt_, col, SQL_C_BINARY, &v, size, &ind);
        // Starting from null lets the next line leave early on both null and failure without
        // decoding a struct the driver did not fill. A failure is then reported after the switch.
        cell = Cell::null();
        if (!SQL_SUCCEEDED(rc) || ind == SQL_NULL_DATA) break;
        // The view covers the bytes the driver says it wrote, limited to the struct: a negative
        // length becomes 0 and a larger one becomes size. The decoder can reject what it gets, and
        // that error ends the scan.
        const std::string_view bytes(reinterpret_cast<const char*>(&v),
                                     static_cast<std::size_t>(std::clamp<SQLLEN>(ind, 0, size)));
        auto t = offset ? offsetTimeFromBinary(bytes) : timeOfDayFromBinary(bytes);
        if (!t) return t.error();
        cell = Cell::time(*t);
        break;
      }
      case Fetch::Timestamp: {
        SQL_TIMESTAMP_STRUCT v{};
        rc = SQLGetData(stmt_, col, SQL_C_TYPE_TIMESTAMP, &v, sizeof v, &ind);
        Time t = timeOf(v);
        if (dialect_ == Dialect::Access) {
          // ADO hands out dates in the machine's zone, to the second.
          t = TimeZone::local().civil(t.year, t.month, t.day, t.hour, t.minute, t.second, 0);
        }
        cell = Cell::time(t);
        break;
      }
    }
    // An error ends the scan at this column, so cells to its left already hold new values while
    // those to its right keep what they had.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return failure("reading a value failed");
    if (ind == SQL_NULL_DATA) cell = Cell::null();
  }
  return {};
}

// May run several times: query calls it on its error paths, the caller may call it, and the
// destructor does so again. closed_ turns the repeats into no-ops.
void OdbcRows::close() {
  if (closed_) return;
  closed_ = true;
  // The hook has to be stopped before the handle is freed, or a context ending later would cancel
  // a statement that no longer exists.
  cancelHook_.stop();
  if (stmt_ != SQL_NULL_HSTMT) {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> openRaw(std::string connString, Dialect dialect) {
  return std::unique_ptr<Conn>(std::make_unique<OdbcConn>(std::move(connString), OdbcConn::Source::Raw, dialect));
}

Result<std::unique_ptr<Conn>> openSqlServer(std::string_view connString) {
  return std::unique_ptr<Conn>(std::make_unique<OdbcConn>(std::string(connString), OdbcConn::Source::SqlServer,
                                                           Dialect::SqlServer));
}

Result<std::unique_ptr<Conn>> openAccess(std::string_view connString) {
  return std::unique_ptr<Conn>(std::make_unique<OdbcConn>(std::string(connString), OdbcConn::Source::Access,
                                                           Dialect::Access));
}

}  // namespace velto::db::odbc
