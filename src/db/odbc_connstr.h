// Translating the connection strings the agent is configured with into the
// ones the ODBC drivers understand.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velto::db::odbc {

// The SQL Server drivers a key=value string can be translated for.
enum class SqlServerDriver { FreeTDS, Microsoft };

// "server=host\instance,port;user id=u;password=p;database=d;encrypt=true;
// trustservercertificate=false;app name=a;connection timeout=30" (keys in any
// case) as a connection string of the driver. The login timeout in seconds
// (0: the driver's default) is returned separately.
struct SqlServerTarget {
  std::string connString;
  unsigned loginTimeoutSeconds = 0;
};
Result<SqlServerTarget> translateSqlServer(std::string_view connString, SqlServerDriver driver);

// An ADO connection string naming an Access file ("Provider=...;Data
// Source=FILE" or "Driver={Microsoft Access Driver ...};DBQ=FILE") as one for
// the mdbtools ODBC driver, plus the file it names.
struct AccessTarget {
  std::string connString;
  std::string file;
};
Result<AccessTarget> translateAccess(std::string_view connString);

}  // namespace velto::db::odbc
