// key=value connection strings: the reader (split, unquote) and writer
// (quote), the translations for the ODBC drivers, the rewrites for a job's
// database (SQL Server, ADO/Pohoda) and the password mask. Input: one byte
// choosing the driver and path style, the configured connection string, then
// optionally a NUL byte and a job's database name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "db/connstring.h"
#include "db/keyvalue.h"
#include "db/odbc_connstr.h"
#include "support.h"

using velto::fuzz::check;
namespace kv = velto::db::kv;
namespace odbc = velto::db::odbc;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lowerKey(std::string_view key) { return velto::toLowerAscii(velto::trimSpace(key)); }

bool isPasswordKey(std::string_view key) {
  const std::string k = lowerKey(key);
  return k.find("password") != std::string::npos || (k.size() >= 3 && k.compare(k.size() - 3, 3, "pwd") == 0);
}

// The value of the last entry with one of the keys, as the translation reads it.
std::string lastValue(std::string_view s, std::initializer_list<std::string_view> keys) {
  std::string v;
  for (const kv::Entry& e : kv::split(s)) {
    if (!e.hasValue) continue;
    const std::string k = lowerKey(e.key);
    for (const auto want : keys) {
      if (k == want) v = kv::unquote(e.value);
    }
  }
  return v;
}

// Every braced or quoted value of s ends with its closer.
bool quotesClosed(std::string_view s) {
  for (const kv::Entry& e : kv::split(s)) {
    const std::string_view v = e.value;
    if (v.empty() || (v.front() != '{' && v.front() != '"' && v.front() != '\'')) continue;
    const char close = v.front() == '{' ? '}' : v.front();
    std::size_t i = 1;
    for (; i < v.size(); ++i) {
      if (v[i] != close) continue;
      if (i + 1 < v.size() && v[i + 1] == close) {
        ++i;
        continue;
      }
      break;
    }
    if (i + 1 != v.size()) return false;
  }
  return true;
}

void checkSplit(std::string_view s) {
  const auto entries = kv::split(s);
  // The entries and their separators are the whole text.
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const kv::Entry& e = entries[i];
    if (i) joined += ';';
    joined += e.text;
    check(e.text.data() >= s.data() && e.text.data() + e.text.size() <= s.data() + s.size(), "entry outside the text");
    check(startsWith(e.text, e.key), "key is not the entry's start", e.text);
    if (e.hasValue) {
      check(e.text.size() > e.key.size() && e.text[e.key.size()] == '=', "no = behind the key", e.text);
      check(e.key.find('=') == std::string_view::npos, "key holds =", e.text);
      check(e.value.data() >= e.text.data() + e.key.size() + 1 &&
                e.value.data() + e.value.size() <= e.text.data() + e.text.size(),
            "value outside its entry", e.text);
    } else {
      check(e.text.find('=') == std::string_view::npos && e.key == e.text, "entry without value", e.text);
    }
  }
  check(joined == s || joined + ';' == s, "entries do not make up the text", s);
}

// quote() writes a value that the reader gives back unchanged.
void checkQuote(std::string_view v) {
  const std::string text = "k=" + kv::quote(v);
  const auto entries = kv::split(text);
  check(entries.size() == 1 && entries[0].hasValue && entries[0].key == "k", "quoted value splits", text);
  check(kv::unquote(entries[0].value) == v, "quoted value does not read back", text);
}

// What the SQL Server driver is given carries the values the configuration had.
void checkTranslate(std::string_view s) {
  for (const auto driver : {odbc::SqlServerDriver::FreeTDS, odbc::SqlServerDriver::Microsoft}) {
    auto t = odbc::translateSqlServer(s, driver);
    if (!t) continue;
    const std::string& out = t->connString;
    check(lastValue(out, {"pwd"}) == lastValue(s, {"password", "pwd"}), "password not carried over", out);
    check(lastValue(out, {"uid"}) == lastValue(s, {"user id", "uid", "user"}), "user not carried over", out);
    check(lastValue(out, {"database"}) == lastValue(s, {"database", "initial catalog"}), "database not carried over",
          out);
    check(lastValue(out, {"app"}) == lastValue(s, {"app name", "application name"}), "app name not carried over", out);
  }
  if (auto a = odbc::translateAccess(s)) {
    check(!a->file.empty() && lastValue(a->connString, {"dbq"}) == a->file, "Access file not carried over",
          a->connString);
  }
}

// The SQL Server rewrite selects a database and changes nothing else the
// driver is given.
void checkMSSQLDatabase(std::string_view base, std::string_view database) {
  auto built = velto::db::buildMSSQLConnectionString(base, database);
  if (!built) {
    check(startsWith(built.error().message(), "database name '"), "builder error text", built.error().message());
    return;
  }
  const std::size_t first = database.find_first_not_of(" \t");
  check(database.find_first_of(";={}") == std::string_view::npos &&
            (first == std::string_view::npos || (database[first] != '"' && database[first] != '\'')),
        "a database that adds keys accepted", database);
  // A configured value left open runs to the end and takes in what follows.
  if (!quotesClosed(base)) return;
  auto before = odbc::translateSqlServer(base, odbc::SqlServerDriver::FreeTDS);
  auto after = odbc::translateSqlServer(*built, odbc::SqlServerDriver::FreeTDS);
  check(before.ok() == after.ok(), "rewrite changed whether the string translates", *built);
  if (!before) return;
  // Without the database entry, the driver's strings are the same.
  auto withoutDatabase = [](const std::string& s) {
    std::string out;
    for (const kv::Entry& e : kv::split(s)) {
      if (lowerKey(e.key) != "database") out += std::string(e.text) + ";";
    }
    return out;
  };
  check(withoutDatabase(before->connString) == withoutDatabase(after->connString), "the database changed the connection",
        *built);
  check(before->loginTimeoutSeconds == after->loginTimeoutSeconds, "the database changed the login timeout", *built);
  // A database key written with blanks around its "=" is left alone and may
  // win; otherwise the job's database is the one used.
  bool oddKey = false;
  for (const kv::Entry& e : kv::split(base)) {
    const std::string k = lowerKey(e.key);
    if (e.hasValue && (k == "database" || k == "initial catalog") &&
        !startsWith(velto::toLowerAscii(velto::trimSpace(e.text)), k + "=")) {
      oddKey = true;
    }
  }
  if (!oddKey) {
    check(lastValue(after->connString, {"database"}) == std::string(velto::trimSpace(database)), "database not selected",
          *built);
  }
}

void checkPohoda(std::string_view base, std::string_view database, velto::db::PathStyle style) {
  const std::string built = velto::db::buildPohodaConnectionString(base, database, style);
  if (startsWith(database, "Provider=") || startsWith(database, "Driver=")) {
    check(built == database, "a whole connection string as database", built);
  }
}

// Every entry whose key names a password has nothing of its value left, and a
// password the SQL Server translation would find is gone from the text.
void checkMask(std::string_view driver, std::string_view s) {
  const std::string masked = velto::db::maskConnectionPasswords(driver, s);
  for (const kv::Entry& e : kv::split(masked)) {
    if (!e.hasValue || !isPasswordKey(e.key)) continue;
    const std::string v = kv::unquote(e.value);
    check(v.empty() || v == "****", "password entry not masked", masked);
  }
  const std::string pw = lastValue(s, {"password", "pwd"});
  if (pw.empty() || pw.find('*') != std::string::npos) return;
  // Only where the text holds it nowhere but in password values can it be
  // asked to be gone.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const kv::Entry& e : kv::split(s)) {
    if (!e.hasValue || !isPasswordKey(e.key)) continue;
    const auto from = static_cast<std::size_t>(e.value.data() - s.data());
    spans.emplace_back(from, from + e.value.size());
  }
  for (std::size_t at = s.find(pw); at != std::string_view::npos; at = s.find(pw, at + 1)) {
    bool inside = false;
    for (const auto& [from, to] : spans) inside = inside || (at >= from && at + pw.size() <= to);
    if (!inside) return;
  }
  check(masked.find(pw) == std::string::npos, "password shows in the masked text", masked);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The Access rewrite logs the provider it picks, once per input.
  velto::log::setSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view drivers[] = {"mssql", "sqlserver", "adodb", "pohoda"};
  const std::string_view driver = drivers[data[0] & 3];
  const auto style = (data[0] & 4) ? velto::db::PathStyle::Windows : velto::db::PathStyle::Posix;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = in.find('\0');
  const std::string_view base = in.substr(0, nul);

  checkSplit(base);
  checkTranslate(base);
  checkMask(driver, base);
  if (nul == std::string_view::npos) return 0;
  const std::string_view database = in.substr(nul + 1);
  checkQuote(database);
  checkMSSQLDatabase(base, database);
  checkPohoda(base, database, style);
  auto viaDriver = velto::db::buildDatabaseConnectionString(driver, base, database, style);
  check(viaDriver.ok() || driver == "mssql" || driver == "sqlserver", "builder failed", driver);
  return 0;
}
