// Rewriting the configured connection string so that it reaches the database
// a job names. Plain text manipulation: nothing is validated or escaped.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/path.h"

namespace velto {

// File paths in Access connection strings are read in the style of the
// system the agent runs on: Windows paths there, POSIX paths on Linux.
using platform::PathStyle;
inline constexpr PathStyle nativePathStyle = platform::kNativePathStyle;

// Dispatches on the configured driver name (exact, case-sensitive).
Result<std::string> buildDatabaseConnectionString(std::string_view driver, std::string_view baseConfig,
                                                  std::string_view database,
                                                  PathStyle style = nativePathStyle);

// Replaces the database segment of "user:pass@tcp(host:port)/db?params".
Result<std::string> buildMySQLConnectionString(std::string_view baseConfig, std::string_view database);

// Replaces (or adds) the database / initial catalog key; never fails.
Result<std::string> buildMSSQLConnectionString(std::string_view baseConfig, std::string_view database);

// Builds an Access connection string from a directory or an existing ADO/ODBC
// string and a file name; never fails.
std::string buildPohodaConnectionString(std::string_view baseConfig, std::string_view database,
                                        PathStyle style = nativePathStyle);

}  // namespace velto
