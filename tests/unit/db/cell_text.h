// A cell as text with its kind, and a whole result in that form, for
// comparing what a client delivered.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "db/db.h"

namespace velto::db {

inline std::string show(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::Null:
      return "null";
    case Cell::Kind::Int:
      return fmt::format("int:{}", c.i);
    case Cell::Kind::Uint:
      return fmt::format("uint:{}", c.u);
    case Cell::Kind::Float:
      return fmt::format("float:{}", c.f);
    case Cell::Kind::Bool:
      return fmt::format("bool:{}", c.b);
    case Cell::Kind::Text:
      return fmt::format("text:{}", c.s);
    case Cell::Kind::Bytes:
      return fmt::format("bytes:{}", c.s);
    case Cell::Kind::Time:
      return fmt::format("time:{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09} {:+}", c.t.year, c.t.month, c.t.day,
                         c.t.hour, c.t.minute, c.t.second, c.t.nanos, c.t.offsetSeconds);
  }
  return "?";
}

struct Fetched {
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;
};

// Runs the query and reads every row, each cell in its text form.
inline Result<Fetched> fetchRows(Conn& conn, const std::string& sql, const Context& ctx = Context()) {
  auto rows = conn.query(ctx, sql);
  if (!rows) return rows.error();
  Fetched out;
  auto types = (*rows)->columnTypes();
  if (!types) return types.error();
  out.columns = *types;
  std::vector<Cell> cells(out.columns.size());
  while ((*rows)->next()) {
    if (Error err = (*rows)->scan(cells)) return err;
    std::vector<std::string> row;
    for (const Cell& c : cells) row.push_back(show(c));
    out.rows.push_back(std::move(row));
  }
  if (Error err = (*rows)->err()) return err;
  return out;
}

}  // namespace velto::db
