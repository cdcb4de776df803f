/*
 * Points a configured connection string at another database by cutting it up and joining it again,
 * with the driver name choosing the rewriter. For MySQL the segment after the slash is swapped,
 * for SQL Server the key=value list is edited. For Access either the Data Source entry is edited
 * or a whole string is built around a file path, whose extension then picks the provider.
 */
#include "extract/connstring.h"

#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "platform/path.h"

namespace velto {

namespace {

// substr stops at the end of s, so a text shorter than the prefix compares unequal. The comparison
// is case-sensitive.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into s and live no longer than its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string joinParts(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

Result<std::string> buildDatabaseConnectionString(std::string_view driver, std::string_view baseConfig,
                                                  std::string_view database, PathStyle style) {
  if (driver == "mysql") return buildMySQLConnectionString(baseConfig, database);
  if (driver == "mssql" || driver == "sqlserver") return buildMSSQLConnectionString(baseConfig, database);
  if (driver == "adodb" || driver == "pohoda") return buildPohodaConnectionString(baseConfig, database, style);
  return errorf("database selection not supported for driver '{}'", driver);
}

// With the database "new", "user@tcp(host:3306)/old?x=1" splits into "user@tcp(host:3306)" and
// "old?x=1" and becomes "user@tcp(host:3306)/new?x=1".
Result<std::string> buildMySQLConnectionString(std::string_view baseConfig, std::string_view database) {
  const auto parts = split(baseConfig, '/');
  if (parts.size() < 2) return Error::make("invalid MySQL connection string format");
  std::string out(parts[0]);
  out.push_back('/');
  out.append(database);
  if (const size_t q = parts[1].find('?'); q != std::string_view::npos) out.append(parts[1].substr(q));
  return out;
}

Result<std::string> buildMSSQLConnectionString(std::string_view baseConfig, std::string_view database) {
  std::vector<std::string> newParams;
  bool found = false;
  for (std::string_view param : split(baseConfig, ';')) {
    const std::string_view trimmed = trimSpace(param);
    // Drops the empty part that a trailing or doubled semicolon leaves.
    if (trimmed.empty()) continue;
    // The lower-case copy serves the comparison only; parameters that are not replaced keep their
    // own case.
    const std::string lower = toLowerAscii(trimmed);
    if (startsWith(lower, "database=")) {
      newParams.push_back("database=" + std::string(database));
      // The loop goes on after a match, so a string with both keywords gets the new name in both
      // places.
      found = true;
    } else if (startsWith(lower, "initial catalog=")) {
      newParams.push_back("initial catalog=" + std::string(database));
      found = true;
    } else {
      newParams.emplace_back(trimmed);
    }
  }
  // "server=a;" with the database "x" becomes "server=a;database=x".
  if (!found) newParams.push_back("database=" + std::string(database));
  return joinParts(newParams, ';');
}

// There are three ways through: a database that is itself a connection string is returned as it
// is, a base that names a provider or driver keeps its other settings, and any other base is
// joined with the database as a directory. An absolute database path replaces the base path
// instead of being joined to it.
std::string buildPohodaConnectionString(std::string_view baseConfig, std::string_view database, PathStyle style) {
  constexpr std::string_view dataSource = "Data Source=";
  if (startsWith(database, "Provider=") || startsWith(database, "Driver=")) return std::string(database);

  const bool dbAbs = platform::isAbsolutePath(database, style);
  if (contains(baseConfig, "Provider=") || contains(baseConfig, "Driver=")) {
    if (!contains(baseConfig, dataSource)) {
      return std::string(baseConfig) + ";" + std::string(dataSource) + std::string(database);
    }
    std::vector<std::string> newParts;
    bool found = false;
    for (std::string_view part : split(baseConfig, ';')) {
      const std::string_view trimmed = trimSpace(part);
      if (startsWith(trimmed, dataSource)) {
        std::string basePath(trimmed.substr(dataSource.size()));
        if (dbAbs) {
          newParts.push_back(std::string(dataSource) + std::string(database));
        } else {
          const bool endsWithSep = !basePath.empty() && (basePath.back() == '\\' || basePath.back() == '/');
          // A last element with a dot is taken for a file and gives way to its directory: with
          // "new.mdb", "C:\data\old.mdb" becomes "C:\data\new.mdb". A trailing separator marks a
          // directory even when its name has a dot.
          if (!endsWithSep && contains(platform::baseOf(basePath, style), ".")) basePath = platform::dirOf(basePath, style);
          newParts.push_back(std::string(dataSource) + platform::joinPath({basePath, database}, style));
        }
        found = true;
      } else if (!trimmed.empty()) {
        newParts.emplace_back(trimmed);
      }
    }
    if (!found) {
      newParts.push_back(std::string(dataSource) +
                         (dbAbs ? std::string(database) : platform::joinPath({baseConfig, database}, style)));
    }
    return joinParts(newParts, ';');
  }

  // A directory that holds the Access files.
  const std::string fullPath = dbAbs ? std::string(database) : platform::joinPath({baseConfig, database}, style);
  // The text "odbc" anywhere in the base, in any case, selects the ODBC driver; otherwise the
  // file's extension decides.
  if (!contains(toLowerAscii(baseConfig), "odbc")) {
    const std::string lowerPath = toLowerAscii(fullPath);
    // The size test comes first because size() - 4 would wrap round for a shorter path. Every
    // other ending, not only .accdb, goes to the ACE provider.
    if (lowerPath.size() >= 4 && lowerPath.compare(lowerPath.size() - 4, 4, ".mdb") == 0) {
      log::print("Using Jet OLEDB 4.0 provider for 32-bit app with .mdb file");
      return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + fullPath;
    }
    log::print("Using ACE OLEDB 12.0 provider for 32-bit app with .accdb file");
    return "Provider=Microsoft.ACE.OLEDB.12.0;Data Source=" + fullPath;
  }
  log::print("Using ODBC driver for Access database");
  return "Driver={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=" + fullPath;
}

}  // namespace velto
