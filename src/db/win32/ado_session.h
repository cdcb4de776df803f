// The seam between the ADO client's control of a statement (apartment,
// asynchronous execution, polling, cancel, time-outs) and ADO's COM objects,
// so that the control can be driven by a stand-in where ADO is missing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace velto {
class Context;
}

namespace velto::db::ado {

// The ADO objects of one connection. Every call comes from the thread that
// opened the connection, which is in a single-threaded apartment.
class Session {
 public:
  virtual ~Session() = default;

  // Opens the connection; a time-out of 0 keeps the provider's default.
  virtual Error open(long connectionTimeoutSeconds) = 0;
  // Starts a statement without parameters and returns while it runs;
  // commandTimeoutSeconds 0 means no limit.
  virtual Error start(std::string_view sql, long commandTimeoutSeconds) = 0;
  // Whether the started statement still runs.
  virtual Result<bool> executing() = 0;
  // Stops the running statement.
  virtual Error cancel() = 0;
  // The finished statement's result set (NoRows when it has none) or its
  // failure. The rows stop when ctx ends.
  virtual Result<std::unique_ptr<Rows>> result(const Context& ctx) = 0;
};

using SessionFactory = std::function<std::unique_ptr<Session>(const std::string& connString)>;

// The client over the given sessions: open(connString) is
// openWith(connString, the sessions of ADO's own objects).
Result<std::unique_ptr<Conn>> openWith(std::string_view connString, SessionFactory sessions);

}  // namespace velto::db::ado
