/*
 * Translates configured key=value connection strings into strings for particular ODBC drivers.
 * Both translators take their pairs from the same splitter, collect the keys they know and ignore
 * the rest, then build a new string, quoting the values taken from the input. For SQL Server the
 * settings are gathered and checked first and written out last, because the drivers spell server,
 * port and encryption differently. Malformed values come back as errors; nothing here opens a
 * connection or a file.
 */
#include "db/odbc_connstr.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"
#include "db/keyvalue.h"
#include "platform/env.h"

namespace velto::db::odbc {
namespace {

struct KeyValue {
  std::string key;  // lower case
  std::string value;
};

// The entries that have a key and a value, keys trimmed and in lower case,
// values unquoted.
std::vector<KeyValue> splitPairs(std::string_view s) {
  // Pairs keep their order and duplicates are kept, so for most keys the last one in the string
  // wins in the loops below.
  std::vector<KeyValue> out;
  for (const kv::Entry& e : kv::split(s, ';')) {
    if (!e.hasValue) continue;
    std::string key = toLowerAscii(trimSpace(e.key));
    if (!key.empty()) out.push_back({std::move(key), kv::unquote(e.value)});
  }
  return out;
}

// strconv.ParseBool's words.
std::optional<bool> parseBool(std::string_view v) {
  // Just these spellings count. Something like "tRUE" gives nullopt, which the callers turn into
  // an error.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

enum class Encrypt { Disable, LoginOnly, Required, Strict };

}  // namespace

Result<SqlServerTarget> translateSqlServer(std::string_view connString, SqlServerDriver driver) {
  std::string host, instance, port, user, password, database, appName;
  // A string without an encrypt key ends up here: FreeTDS is told "request" and the Microsoft
  // driver "no".
  Encrypt encrypt = Encrypt::LoginOnly;
  bool trustServerCertificate = false;
  SqlServerTarget target;

  for (const auto& [key, value] : splitPairs(connString)) {
    if (key == "server" || key == "data source" || key == "address" || key == "addr" ||
        key == "network address") {
      std::string_view s = value;
      // The parts are peeled off in a fixed order: prefix, then port after the comma, then
      // instance after the backslash. "tcp:db1\main,1444" gives port 1444, instance main and host
      // db1. Cutting at the backslash first would leave the port inside the instance name.
      if (s.substr(0, 4) == "tcp:") s.remove_prefix(4);
      if (const size_t comma = s.find(','); comma != std::string_view::npos) {
        port = std::string(trimSpace(s.substr(comma + 1)));
        s = s.substr(0, comma);
      }
      if (const size_t slash = s.find('\\'); slash != std::string_view::npos) {
        instance = std::string(s.substr(slash + 1));
        s = s.substr(0, slash);
      }
      host = std::string(s);
      if (host.empty() || host == "." || toLowerAscii(host) == "(local)") host = "localhost";
    } else if (key == "port") {
      // Shares its variable with the port after the comma in the server value, so whichever comes
      // later in the string wins.
      port = value;
    } else if (key == "user id" || key == "uid" || key == "user") {
      user = value;
    } else if (key == "password" || key == "pwd") {
      password = value;
    } else if (key == "database" || key == "initial catalog") {
      database = value;
    } else if (key == "app name" || key == "application name") {
      appName = value;
    } else if (key == "encrypt") {
      const std::string v = toLowerAscii(value);
      if (v == "disable") {
        encrypt = Encrypt::Disable;
      } else if (v == "strict") {
        encrypt = Encrypt::Strict;
      } else if (v == "mandatory" || v == "yes") {
        encrypt = Encrypt::Required;
      } else if (v == "optional" || v == "no") {
        encrypt = Encrypt::LoginOnly;
      } else if (const auto b = parseBool(value)) {
        // A plain true means Required, but false means LoginOnly and not Disable; turning
        // encryption off altogether takes the word "disable".
        encrypt = *b ? Encrypt::Required : Encrypt::LoginOnly;
      } else {
        return Error::make(fmt::format("invalid encrypt '{}'", value));
      }
    } else if (key == "trustservercertificate" || key == "trust server certificate") {
      const auto b = parseBool(value);
      if (!b) return Error::make(fmt::format("invalid trust server certificate '{}'", value));
      trustServerCertificate = *b;
    } else if (key == "connection timeout" || key == "connect timeout" || key == "dial timeout" ||
               key == "timeout") {
      unsigned n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must use up the whole value: "30s" stops at the s and is refused, as are an
      // empty value, a minus sign and a number too large for unsigned.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return Error::make(fmt::format("invalid {} '{}'", key, value));
      }
      target.loginTimeoutSeconds = n;
    }
  }
  if (host.empty()) host = "localhost";
  // Checked after the loop because two different keys can set it. The allowed range is 1 to 65535,
  // and an empty port means none was given.
  if (!port.empty()) {
    unsigned n = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), n);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || n == 0 || n > 65535) {
      return Error::make(fmt::format("invalid port '{}'", port));
    }
  }

  std::string& out = target.connString;
  if (driver == SqlServerDriver::FreeTDS) {
    out = "Driver={FreeTDS};Server=" + kv::quote(instance.empty() ? host : host + "\\" + instance);
    // 1433 is filled in when neither port nor instance is given. An instance without a port gets
    // no Port entry, as a fixed one would bypass finding the instance by name.
    if (!port.empty() || instance.empty()) out += ";Port=" + (port.empty() ? std::string("1433") : port);
    out += ";TDS_Version=7.4;ClientCharset=UTF-8";
    const char* enc = encrypt == Encrypt::Disable    ? "off"
                      : encrypt == Encrypt::LoginOnly ? "request"
                      : encrypt == Encrypt::Strict    ? "strict"
                                                      : "require";
    out += std::string(";Encryption=") + enc;
    if (!trustServerCertificate && (encrypt == Encrypt::Required || encrypt == Encrypt::Strict)) {
      // FreeTDS checks the certificate (and its host name) only when told
      // which authorities to trust.
      const auto ca = platform::getEnv("SSL_CERT_FILE");
      // An SSL_CERT_FILE that is set but empty counts as unset and falls back to the fixed path.
      out += ";CAFile=" + kv::quote(ca && !ca->empty() ? *ca : "/etc/ssl/certs/ca-certificates.crt");
    }
  } else {
    // Here the port follows the server after a comma. Host db1 alone gives "tcp:db1"; with
    // instance main and port 1444 it becomes "db1\main,1444", without the prefix.
    std::string server = "tcp:" + host;
    if (!instance.empty()) server = host + "\\" + instance;
    if (!port.empty()) server += "," + port;
    out = "Driver={ODBC Driver 18 for SQL Server};Server=" + kv::quote(server);
    // Disable and LoginOnly both become "no", so the difference between them affects FreeTDS
    // alone.
    const char* enc = encrypt == Encrypt::Strict ? "strict" : encrypt == Encrypt::Required ? "yes" : "no";
    out += std::string(";Encrypt=") + enc;
    out += std::string(";TrustServerCertificate=") + (trustServerCertificate ? "yes" : "no");
  }
  // Empty settings are left out entirely, so a string without a user sends no UID entry.
  if (!database.empty()) out += ";Database=" + kv::quote(database);
  if (!user.empty()) out += ";UID=" + kv::quote(user);
  if (!password.empty()) out += ";PWD=" + kv::quote(password);
  if (!appName.empty()) out += ";APP=" + kv::quote(appName);
  return target;
}

Result<AccessTarget> translateAccess(std::string_view connString) {
  AccessTarget target;
  for (const auto& [key, value] : splitPairs(connString)) {
    // Either key may name the file, and the last one wins. Other keys, such as a provider or a
    // driver, are dropped, since the result names its own driver.
    if (key == "data source" || key == "dbq") target.file = value;
  }
  if (target.file.empty()) return Error::make("no Access database file in the connection string");
  target.connString = "Driver={MDBTools};DBQ=" + kv::quote(target.file);
  return target;
}

}  // namespace velto::db::odbc
