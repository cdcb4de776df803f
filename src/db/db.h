// The database clients behind one small interface: a connection that can be
// pinged and queried, and a result set that reports its columns and hands out
// rows of typed cells. Clients are chosen by driver name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velto {
class Context;
}

namespace velto::db {

// The natural value kind a client declares for a column. Only the first four
// are told apart by the value rules; None is a column the client cannot type
// in advance (its cells carry whatever kind each value has).
enum class ScanKind : std::uint8_t { Int64, Float64, Text, Bytes, Other, None };

struct Column {
  std::string name;
  std::string dbType;  // "INT", "UNSIGNED BIGINT", "UNIQUEIDENTIFIER", "ADINTEGER", ...
  ScanKind kind = ScanKind::Other;

  friend bool operator==(const Column&, const Column&) = default;
};

// A civil date and time together with its offset from UTC.
struct Time {
  std::int32_t year = 1;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offsetSeconds = 0;

  friend bool operator==(const Time&, const Time&) = default;
};

// One value of a row. Text and bytes point into storage owned by the result
// set (or by the caller that built the cell) and stay valid until the next row.
struct Cell {
  enum class Kind : std::uint8_t { Null, Int, Uint, Float, Bool, Text, Bytes, Time };

  Kind kind = Kind::Null;
  union {
    std::int64_t i = 0;
    std::uint64_t u;
    double f;
    bool b;
  };
  std::string_view s;
  Time t;

  static Cell null() { return {}; }
  static Cell integer(std::int64_t v) {
    Cell c;
    c.kind = Kind::Int;
    c.i = v;
    return c;
  }
  static Cell unsignedInteger(std::uint64_t v) {
    Cell c;
    c.kind = Kind::Uint;
    c.u = v;
    return c;
  }
  static Cell floating(double v) {
    Cell c;
    c.kind = Kind::Float;
    c.f = v;
    return c;
  }
  static Cell boolean(bool v) {
    Cell c;
    c.kind = Kind::Bool;
    c.b = v;
    return c;
  }
  static Cell text(std::string_view v) {
    Cell c;
    c.kind = Kind::Text;
    c.s = v;
    return c;
  }
  static Cell bytes(std::string_view v) {
    Cell c;
    c.kind = Kind::Bytes;
    c.s = v;
    return c;
  }
  static Cell time(const Time& v) {
    Cell c;
    c.kind = Kind::Time;
    c.t = v;
    return c;
  }
};

// An open result set. Rows come in the order the database sends them and are
// never all held at once.
class Rows {
 public:
  virtual ~Rows() = default;

  virtual Result<std::vector<std::string>> columns() = 0;
  virtual Result<std::vector<Column>> columnTypes() = 0;

  // Moves to the next row; false at the end or when reading failed (err()).
  virtual bool next() = 0;
  // Reads the current row, one cell per column. Views stay valid until next().
  virtual Error scan(std::span<Cell> cells) = 0;
  // The error that ended the iteration, none after a normal end.
  virtual Error err() = 0;
  // Releases the result set; idempotent, also done by the destructor.
  virtual void close() = 0;
};

// The result of a statement that returns no result set: no columns, no rows.
class NoRows final : public Rows {
 public:
  Result<std::vector<std::string>> columns() override { return std::vector<std::string>{}; }
  Result<std::vector<Column>> columnTypes() override { return std::vector<Column>{}; }
  bool next() override { return false; }
  Error scan(std::span<Cell>) override { return {}; }
  Error err() override { return {}; }
  void close() override {}
};

// An opened database handle. Opening only reads the connection string; the
// server is reached on the first ping or query.
class Conn {
 public:
  virtual ~Conn() = default;

  // Checks that the database can be reached, without a deadline.
  virtual Error ping() = 0;
  // The server's name and version as it reports them, after connecting when
  // not connected yet; empty when the client cannot tell.
  virtual Result<std::string> serverVersion() { return std::string(); }
  // Runs a statement without parameters. When ctx ends, the running statement
  // and the reading of its rows fail.
  virtual Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql) = 0;
};

using Opener = std::function<Result<std::unique_ptr<Conn>>(std::string_view driver, std::string_view connString)>;

// Opens a handle for a client name: "mysql", "mssql"/"sqlserver", "adodb".
Result<std::unique_ptr<Conn>> open(std::string_view driver, std::string_view connString);

}  // namespace velto::db
