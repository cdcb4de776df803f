// The ODBC client: SQL Server through its ODBC driver (FreeTDS here,
// Microsoft's driver on Windows), Access files through an Access-capable
// driver, and any other ODBC connection string as it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace velto::db::odbc {

// Which column type names a source reports.
enum class Dialect { SqlServer, Access, Generic };

// Handles are opened without reading the connection string; it is read (and
// translated) when the first connection is made.

// An ODBC connection string used as it is.
Result<std::unique_ptr<Conn>> openRaw(std::string connString, Dialect dialect);

// A SQL Server key=value connection string, for the platform's driver.
Result<std::unique_ptr<Conn>> openSqlServer(std::string_view connString);

// An ADO-style connection string naming an Access file, for the mdbtools
// driver.
Result<std::unique_ptr<Conn>> openAccess(std::string_view connString);

}  // namespace velto::db::odbc
