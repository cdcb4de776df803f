// A cell as text with its kind, for comparing what a client delivered.
#pragma once

#include <string>

#include <fmt/format.h>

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

}  // namespace velto::db
