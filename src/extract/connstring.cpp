#include "extract/connstring.h"

#include <vector>

#include "core/log.h"
#include "core/strings.h"

namespace velto {
namespace paths {
namespace {

bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" or "\\host\share" on Windows, none on POSIX.
size_t volumeLen(std::string_view p, PathStyle style) {
  if (style != PathStyle::Windows || p.size() < 2) return 0;
  if (p[1] == ':' && isLetter(p[0])) return 2;
  const size_t l = p.size();
  if (l >= 5 && isSep(p[0], style) && isSep(p[1], style) && !isSep(p[2], style) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; ++n) {
      if (isSep(p[n], style)) {
        ++n;
        if (!isSep(p[n], style)) {
          if (p[n] == '.') break;
          for (; n < l; ++n) {
            if (isSep(p[n], style)) break;
          }
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

std::string fromSlash(std::string s, PathStyle style) {
  if (style == PathStyle::Windows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

bool isAbs(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && path[0] == '/';
  const size_t l = volumeLen(path, style);
  if (l == 0) return false;
  if (isSep(path[0], style) && isSep(path[1], style)) return true;  // UNC
  return path.size() > l && isSep(path[l], style);
}

std::string clean(std::string_view path, PathStyle style) {
  const std::string_view original = path;
  const size_t volLen = volumeLen(path, style);
  path.remove_prefix(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0], style) && isSep(original[1], style)) {
      return fromSlash(std::string(original), style);
    }
    return std::string(original) + ".";
  }
  const char sep = separator(style);
  const bool rooted = isSep(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n + 1);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], style))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w], style)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r], style); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return fromSlash(std::string(original.substr(0, volLen)) + out, style);
}

std::string join(std::string_view dirPath, std::string_view name, PathStyle style) {
  std::string b;
  char last = 0;
  for (std::string_view e : {dirPath, name}) {
    if (b.empty()) {
      // the first non-empty element goes in unchanged
    } else if (isSep(last, style)) {
      // no doubled separator, which could turn the path into a UNC one
      while (!e.empty() && isSep(e[0], style)) e.remove_prefix(1);
    } else if (style == PathStyle::Windows && last == ':') {
      // "C:" + "f" stays relative to the drive: "C:f"
    } else if (!e.empty()) {
      b.push_back(separator(style));
      last = b.back();
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return clean(b, style);
}

std::string dir(std::string_view path, PathStyle style) {
  const size_t volLen = volumeLen(path, style);
  size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], style)) --i;
  std::string d = clean(path.substr(volLen, i - volLen), style);
  if (d == "." && volLen > 2) return std::string(path.substr(0, volLen));
  return std::string(path.substr(0, volLen)) + d;
}

std::string base(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(volumeLen(path, style));
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, separator(style));
  return std::string(path);
}

}  // namespace paths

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

}  // namespace

Result<std::string> buildDatabaseConnectionString(std::string_view driver, std::string_view baseConfig,
                                                  std::string_view database, PathStyle style) {
  if (driver == "mysql") return buildMySQLConnectionString(baseConfig, database);
  if (driver == "mssql" || driver == "sqlserver") return buildMSSQLConnectionString(baseConfig, database);
  if (driver == "adodb" || driver == "pohoda") return buildPohodaConnectionString(baseConfig, database, style);
  return errorf("database selection not supported for driver '{}'", driver);
}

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

  const bool dbAbs = paths::isAbs(database, style);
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
          if (!endsWithSep && contains(paths::base(basePath, style), ".")) basePath = paths::dir(basePath, style);
          newParts.push_back(std::string(dataSource) + paths::join(basePath, database, style));
        }
        found = true;
      } else if (!trimmed.empty()) {
        newParts.emplace_back(trimmed);
      }
    }
    if (!found) {
      newParts.push_back(std::string(dataSource) +
                         (dbAbs ? std::string(database) : paths::join(baseConfig, database, style)));
    }
    return joinParts(newParts, ';');
  }

  // A directory that holds the Access files.
  const std::string fullPath = dbAbs ? std::string(database) : paths::join(baseConfig, database, style);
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

}  // namespace velto
