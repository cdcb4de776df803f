#include "db/connstring.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/strings.h"
#include "db/keyvalue.h"
#include "platform/path.h"

namespace velto::db {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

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

// A job's database may only select a database on the configured server:
// characters that would change anything else in the connection string are
// refused before any connection is made.
Error refuseDatabase(std::string_view database, std::string_view why) {
  return errorf("database name '{}' {}: a job can only select a database on the configured server", database, why);
}

Error checkMySQLDatabase(std::string_view database) {
  if (const std::size_t at = database.find_first_of("/?@()"); at != std::string_view::npos) {
    return refuseDatabase(database, fmt::format("may not contain '{}'", database[at]));
  }
  return {};
}

Error checkMSSQLDatabase(std::string_view database) {
  if (const std::size_t at = database.find_first_of(";={}"); at != std::string_view::npos) {
    return refuseDatabase(database, fmt::format("may not contain '{}'", database[at]));
  }
  // A quote opening the value would make it run on past the separator.
  const std::size_t first = database.find_first_not_of(" \t");
  if (first != std::string_view::npos && (database[first] == '"' || database[first] == '\'')) {
    return refuseDatabase(database, fmt::format("may not begin with '{}'", database[first]));
  }
  return {};
}

}  // namespace

Result<std::string> buildDatabaseConnectionString(std::string_view driver, std::string_view baseConfig,
                                                  std::string_view database, PathStyle style) {
  if (driver == "mysql") return buildMySQLConnectionString(baseConfig, database);
  if (driver == "mssql" || driver == "sqlserver") return buildMSSQLConnectionString(baseConfig, database);
  if (driver == "adodb" || driver == "pohoda") return buildPohodaConnectionString(baseConfig, database, style);
  return errorf("database selection not supported for driver '{}'", driver);
}

Result<std::string> buildMySQLConnectionString(std::string_view baseConfig, std::string_view database) {
  if (Error err = checkMySQLDatabase(database)) return err;
  const auto parts = split(baseConfig, '/');
  if (parts.size() < 2) return Error::make("invalid MySQL connection string format");
  std::string out(parts[0]);
  out.push_back('/');
  out.append(database);
  if (const size_t q = parts[1].find('?'); q != std::string_view::npos) out.append(parts[1].substr(q));
  return out;
}

Result<std::string> buildMSSQLConnectionString(std::string_view baseConfig, std::string_view database) {
  if (Error err = checkMSSQLDatabase(database)) return err;
  std::vector<std::string> newParams;
  bool found = false;
  // Split as the drivers read it: a braced or quoted value may hold ";".
  for (const kv::Entry& entry : kv::split(baseConfig, ';')) {
    const std::string_view trimmed = trimSpace(entry.text);
    if (trimmed.empty()) continue;
    const std::string lower = toLowerAscii(trimmed);
    if (startsWith(lower, "database=")) {
      newParams.push_back("database=" + std::string(database));
      found = true;
    } else if (startsWith(lower, "initial catalog=")) {
      newParams.push_back("initial catalog=" + std::string(database));
      found = true;
    } else {
      newParams.emplace_back(trimmed);
    }
  }
  if (!found) newParams.push_back("database=" + std::string(database));
  return joinParts(newParams, ';');
}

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
    for (const kv::Entry& part : kv::split(baseConfig, ';')) {
      const std::string_view trimmed = trimSpace(part.text);
      if (startsWith(trimmed, dataSource)) {
        std::string basePath(trimmed.substr(dataSource.size()));
        if (dbAbs) {
          newParts.push_back(std::string(dataSource) + std::string(database));
        } else {
          const bool endsWithSep = !basePath.empty() && (basePath.back() == '\\' || basePath.back() == '/');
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
  if (!contains(toLowerAscii(baseConfig), "odbc")) {
    const std::string lowerPath = toLowerAscii(fullPath);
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

namespace {

constexpr std::string_view Masked = "****";

bool isPasswordKey(std::string_view key) {
  const std::string k = toLowerAscii(trimSpace(key));
  return contains(k, "password") || (k.size() >= 3 && k.compare(k.size() - 3, 3, "pwd") == 0);
}

bool isQuote(char c) { return c == '{' || c == '"' || c == '\''; }

// "scheme://": letters, digits, "+", "-", "." before it, a letter first.
std::size_t urlSchemeEnd(std::string_view s) {
  const std::size_t at = s.find("://");
  if (at == std::string_view::npos || at == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return std::string_view::npos;
  }
  for (std::size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return at + 3;
}

// "user:password@" -> "user:****@" within [from, at), at being the "@".
void maskUserInfo(std::string& s, std::size_t from, std::size_t at) {
  const std::size_t colon = s.find(':', from);
  if (colon == std::string::npos || colon >= at || colon + 1 == at) return;
  s.replace(colon + 1, at - colon - 1, Masked);
}

// Masks the values of password keys in a list of key=value entries separated
// by sep, everything else kept as written. A password entry is masked from
// its value to the separator, so nothing of it shows. Quoted values of other
// keys are searched too (ADO's Extended Properties carry whole connection
// strings).
std::string maskKeyValues(std::string_view s, char sep) {
  std::string out;
  out.reserve(s.size());
  const char* copied = s.data();
  const auto copyTo = [&](const char* to) {
    out.append(copied, static_cast<std::size_t>(to - copied));
    copied = to;
  };
  for (const kv::Entry& e : kv::split(s, sep)) {
    if (!e.hasValue) continue;
    const char* textEnd = e.text.data() + e.text.size();
    const std::string_view v = e.value;
    if (isPasswordKey(e.key)) {
      copyTo(v.data());
      if (v.data() != textEnd) out.append(Masked);
      copied = textEnd;
    } else if (v.size() >= 2 && isQuote(v.front())) {
      copyTo(v.data() + 1);
      out.append(maskKeyValues(v.substr(1, v.size() - 2), ';'));
      copied = v.data() + v.size() - 1;
    }
  }
  copyTo(s.data() + s.size());
  return out;
}

std::string maskURL(std::string_view s, std::size_t authorityStart) {
  std::string out(s);
  // The user information ends at the last "@" before the query: a password
  // written with a raw "/" must not escape the mask.
  const std::size_t queryAt = out.find_first_of("?#", authorityStart);
  const std::size_t limit = queryAt == std::string::npos ? out.size() : queryAt;
  const std::size_t at = out.rfind('@', limit - 1);
  if (at != std::string::npos && at >= authorityStart) maskUserInfo(out, authorityStart, at);
  const std::size_t q = out.find('?', authorityStart);
  if (q != std::string::npos) out = out.substr(0, q + 1) + maskKeyValues(std::string_view(out).substr(q + 1), '&');
  return out;
}

// user:password@net(addr)/db?params: the password runs from the first ":"
// to the last "@" before the last "/".
std::string maskMySQLDSN(std::string_view s) {
  std::string out(s);
  const std::size_t slash = out.rfind('/');
  const std::size_t limit = slash == std::string::npos ? out.size() : slash;
  if (limit == 0) return out;
  const std::size_t at = out.rfind('@', limit - 1);
  if (at == std::string::npos) return out;
  maskUserInfo(out, 0, at);
  return out;
}

}  // namespace

std::string maskConnectionPasswords(std::string_view driver, std::string_view connString) {
  // The MySQL rule also covers a URL written by mistake, and a password that
  // itself holds "://" cannot make it look like one.
  if (driver == "mysql") return maskMySQLDSN(connString);
  if (const std::size_t authority = urlSchemeEnd(connString); authority != std::string_view::npos) {
    // The key=value readers take the text as entries, whatever its start
    // looks like: their password entries are masked on the text as they read
    // it, and again after the URL's mask, which splits the query anew.
    const std::string entries = maskKeyValues(connString, ';');
    const std::size_t at = urlSchemeEnd(entries);
    return maskKeyValues(at == std::string_view::npos ? entries : maskURL(entries, at), ';');
  }
  return maskKeyValues(connString, ';');
}

}  // namespace velto::db
