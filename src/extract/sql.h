// Running one query and writing its rows as JSON lines: one compact object per
// row, keys in byte order, each followed by a line feed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/db.h"

namespace velto {

class Context;

// Where the lines go; each call carries one whole line.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual Error write(std::string_view line) = 0;
};

// Opens the client for the driver ("pohoda" is served by the ADO client),
// runs the query under ctx and writes one line per row. Never closes writer.
Error ExecuteSQL(const Context& ctx, std::string_view driver, std::string_view connString, std::string_view query,
                 LineSink& writer);

// The same with the way handles are opened made explicit.
Error executeSQLWith(const db::Opener& open, const Context& ctx, std::string_view driver,
                     std::string_view connString, std::string_view query, LineSink& writer);

// The name a client is chosen by: "pohoda" becomes "adodb".
std::string_view actualDriverFor(std::string_view driver);

// Turns a cell as a client delivers it into the value that is encoded. Text
// made here (decoded base64, GUID text) is kept in scratch; the result may
// point into it or into value.
db::Cell ParseValue(std::string_view driver, const db::Column& column, const db::Cell& value, std::string& scratch);

// The canonical text of a 16-byte SQL Server GUID; empty for any other length.
std::string ConvertByteArrayToGUID(std::string_view b);

// Encodes rows of one result set. The key order and the conversion of each
// column are worked out once; a row is appended straight into the buffer.
class RowEncoder {
 public:
  RowEncoder(std::string_view driver, std::span<const db::Column> columns);

  // Appends the row's JSON object and a line feed to out. On failure out may
  // hold a partial line.
  Error encode(std::span<const db::Cell> cells, std::string& out);

 private:
  struct Key {
    std::string prefix;  // `{"name":` or `,"name":`
    std::size_t column;
  };

  db::Cell convert(std::size_t i, const db::Cell& value);

  std::vector<db::Column> columns_;
  std::vector<std::uint8_t> rules_;  // which value rule applies, per column
  std::vector<Key> keys_;
  std::vector<db::Cell> converted_;
  std::vector<std::string> scratch_;
};

}  // namespace velto
