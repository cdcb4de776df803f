// Rewriting the configured connection string so that it reaches the database
// a job names. Plain text manipulation: nothing is validated or escaped.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velto {

// How file paths in Access connection strings are read: Windows paths where
// the agent runs on Windows, POSIX paths where the files sit on Linux.
enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle nativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle nativePathStyle = PathStyle::Posix;
#endif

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

// Path helpers with the lexical rules of the given style.
namespace paths {
bool isAbs(std::string_view path, PathStyle style);
std::string clean(std::string_view path, PathStyle style);
std::string join(std::string_view dir, std::string_view name, PathStyle style);
std::string dir(std::string_view path, PathStyle style);
std::string base(std::string_view path, PathStyle style);
}  // namespace paths

}  // namespace velto
