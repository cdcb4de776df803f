// The MySQL connection string: the parser, the password mask (the masked text
// reads as the same connection with the password "****", and a password the
// parser finds is gone from it) and the rewrite for a job's database (which
// changes the database and nothing else). Input: DSN, then optionally a NUL
// byte and a job's database name.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/connstring.h"
#include "db/mysql_dsn.h"
#include "support.h"

using velto::fuzz::check;
namespace mysql = velto::db::mysql;

namespace {

// Everything a connection is made of but the password and the database.
void checkSameConnection(const mysql::Config& a, const mysql::Config& b, const char* what) {
  check(a.user == b.user && a.net == b.net && a.addr == b.addr && a.host == b.host && a.port == b.port, what);
  check(a.parseTime == b.parseTime && a.loc.name() == b.loc.name() && a.charsets == b.charsets &&
            a.collation == b.collation && a.timeout == b.timeout && a.readTimeout == b.readTimeout &&
            a.writeTimeout == b.writeTimeout && a.tls == b.tls && a.multiStatements == b.multiStatements &&
            a.clientFoundRows == b.clientFoundRows && a.columnsWithAlias == b.columnsWithAlias &&
            a.allowAllFiles == b.allowAllFiles && a.allowCleartextPasswords == b.allowCleartextPasswords &&
            a.maxAllowedPacket == b.maxAllowedPacket && a.params == b.params,
        what);
}

// True when every occurrence of `needle` in s lies within [from, to).
bool onlyWithin(std::string_view s, std::string_view needle, std::size_t from, std::size_t to) {
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) {
    if (at < from || at + needle.size() > to) return false;
  }
  return true;
}

void checkMask(std::string_view dsn) {
  const std::string masked = velto::db::maskConnectionPasswords("mysql", dsn);
  auto cfg = mysql::parseDSN(dsn);
  if (!cfg) return;
  auto again = mysql::parseDSN(masked);
  check(again.ok(), "masked DSN does not parse", masked);
  checkSameConnection(*cfg, *again, "masking changed the connection");
  check(again->dbName == cfg->dbName, "masking changed the database", masked);
  check(again->passwd == (cfg->passwd.empty() ? "" : "****"), "masked password", masked);

  const std::string& pw = cfg->passwd;
  if (pw.empty() || pw.find('*') != std::string::npos) return;
  // Where the parser took the password from: behind the first ":" up to the
  // last "@" before the last "/".
  const std::size_t at = dsn.substr(0, dsn.rfind('/')).rfind('@');
  const std::size_t colon = dsn.find(':');
  check(at != std::string_view::npos && colon < at && dsn.substr(colon + 1, at - colon - 1) == pw, "password span",
        dsn);
  if (onlyWithin(dsn, pw, colon + 1, at)) {
    check(masked.find(pw) == std::string::npos, "password shows in the masked DSN", masked);
  }
}

void checkDatabase(std::string_view dsn, std::string_view database) {
  auto built = velto::db::buildMySQLConnectionString(dsn, database);
  if (!built) {
    const std::string& m = built.error().message();
    check(m == "invalid MySQL connection string format" || m.rfind("database name '", 0) == 0, "builder error text", m);
    if (m == "invalid MySQL connection string format") check(dsn.find('/') == std::string_view::npos, "slash present");
    return;
  }
  check(database.find_first_of("/?@()") == std::string_view::npos, "a database that could redirect accepted",
        database);
  // The rewritten DSN against the configured one cut at its first "/" with
  // its parameters kept: only the database may differ.
  const std::size_t slash = dsn.find('/');
  const std::size_t nextSlash = dsn.find('/', slash + 1);
  const std::string_view second = dsn.substr(slash + 1, nextSlash == std::string_view::npos ? dsn.npos : nextSlash - slash - 1);
  const std::size_t q = second.find('?');
  const std::string base = std::string(dsn.substr(0, slash)) + "/" + std::string(q == second.npos ? "" : second.substr(q));
  auto rewritten = mysql::parseDSN(*built);
  auto reference = mysql::parseDSN(base);
  if (!rewritten) {
    // Only the database's own escapes may make it fail.
    check(!reference || database.find('%') != std::string_view::npos, "rewritten DSN fails", *built);
    return;
  }
  check(reference.ok(), "rewritten DSN parses where the configured one does not", *built);
  checkSameConnection(*reference, *rewritten, "the database changed the connection");
  check(rewritten->passwd == reference->passwd, "the database changed the password", *built);
  if (database.find('%') == std::string_view::npos) {
    check(rewritten->dbName == database, "database name", *built);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view dsn = in.substr(0, nul);
  if (auto cfg = mysql::parseDSN(dsn)) {
    check(cfg->net == "tcp" || cfg->net == "unix", "network", cfg->net);
    check(cfg->port <= 65535, "port");
  }
  checkMask(dsn);
  if (nul != std::string_view::npos) checkDatabase(dsn, in.substr(nul + 1));
  return 0;
}
