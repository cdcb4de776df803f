// Connection strings as the agent handles them outside the clients: rewritten
// so that they reach the database a job names, and shown with every password
// masked. Plain text manipulation beside the grammars it reads (key=value
// lists in db/keyvalue.h, the MySQL form in db/mysql_dsn.h).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/path.h"

namespace velto::db {

// File paths in Access connection strings are read in the style of the
// system the agent runs on: Windows paths there, POSIX paths on Linux.
using platform::PathStyle;
inline constexpr PathStyle nativePathStyle = platform::kNativePathStyle;

// Dispatches on the configured driver name (exact, case-sensitive).
Result<std::string> buildDatabaseConnectionString(std::string_view driver, std::string_view baseConfig,
                                                  std::string_view database,
                                                  PathStyle style = nativePathStyle);

// Replaces the database segment of "user:pass@tcp(host:port)/db?params".
// A database holding "/", "?", "@", "(" or ")" is refused: it would change
// the server or the parameters the password is sent with.
Result<std::string> buildMySQLConnectionString(std::string_view baseConfig, std::string_view database);

// Replaces (or adds) the database / initial catalog key. A database holding
// ";", "=", "{" or "}", or starting with a quote, is refused: it would add
// keys of its own.
Result<std::string> buildMSSQLConnectionString(std::string_view baseConfig, std::string_view database);

// Builds an Access connection string from a directory or an existing ADO/ODBC
// string and a file name; never fails. A job's database may be a whole
// connection string or an absolute path here: that is what these drivers
// are for.
std::string buildPohodaConnectionString(std::string_view baseConfig, std::string_view database,
                                        PathStyle style = nativePathStyle);

// The connection string with every password replaced by asterisks: the
// user information of a URL or of a MySQL client string ("user:pw@tcp(..)/db"),
// and the password entries of a key=value list (password, pwd, Jet
// OLEDB:Database Password, ...; quoted and braced values included, and lists
// inside quoted values of other keys).
std::string maskConnectionPasswords(std::string_view driver, std::string_view connString);

}  // namespace velto::db
