// The MySQL/MariaDB client on MariaDB Connector/C. Rows are streamed from the
// server one at a time (unbuffered prepared statements, or the text protocol
// with mysql_use_result for statements that cannot be prepared).
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace velto::db::mysql {

struct Options {
  // Always use the text protocol (the binary one is used where it can be).
  bool textProtocol = false;
};

// Parses the connection string; the server is reached on first use.
Result<std::unique_ptr<Conn>> open(std::string_view dsn, Options options = {});

}  // namespace velto::db::mysql
