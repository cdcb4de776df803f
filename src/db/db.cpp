#include "db/db.h"

#include <fmt/format.h>

#include "db/ado_client.h"
#include "db/mysql_client.h"
#include "db/odbc_client.h"

namespace velto::db {

Result<std::unique_ptr<Conn>> open(std::string_view driver, std::string_view connString) {
  if (driver == "mysql") return mysql::open(connString);
  if (driver == "mssql" || driver == "sqlserver") return odbc::openSqlServer(connString);
#ifdef _WIN32
  if (driver == "adodb") return ado::open(connString);
#else
  // No ADO here: Access files are read through the mdbtools ODBC driver.
  if (driver == "adodb") return odbc::openAccess(connString);
#endif
  return Error::make(fmt::format("sql: unknown driver \"{}\" (forgotten import?)", driver));
}

}  // namespace velto::db
