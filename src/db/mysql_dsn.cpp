/*
 * Turns a Go-style MySQL connection string into a Config, and reads Go-style durations for its
 * timeout parameters. parseDSN cuts the string from the outside in: the last slash splits the
 * server part from the database part, then user info, network and address come from the left,
 * parameters and database name from the right. Defaults for network and address are filled in only
 * after that, because the address default depends on the network, and splitAddr then derives host
 * and port for tcp. The helpers share no state beyond the Config passed to them, and the first
 * error ends the parse, so a caller gets a complete Config or none.
 */
#include "db/mysql_dsn.h"

#include <charconv>

#include <fmt/format.h>

namespace velto::db::mysql {
namespace {

// Returns -1 for a character that is not a hex digit; unescape tests for that before it combines
// two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// url.QueryUnescape (plus as blank) and url.PathUnescape.
Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first so that a cut-off escape such as "%4" at the end is rejected
      // before s[i + 2] is read.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Error::make("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bool words the driver accepts; nullopt for anything else.
std::optional<bool> readBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Leaves target as it was when the word is not recognised; an empty Error means success.
Error setBool(bool& target, std::string_view value) {
  const auto b = readBool(value);
  if (!b) return Error::make("invalid bool value: " + std::string(value));
  target = *b;
  return {};
}

// Splits on '&' and then on the first '=', so a value may itself contain '='. Items without '='
// are skipped. A repeated setting overwrites the earlier one, while repeated session variables are
// all appended to cfg.params.
Error parseParams(Config& cfg, std::string_view params) {
  size_t start = 0;
  while (start <= params.size()) {
    size_t end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view item = params.substr(start, end - start);
    // For the last item end equals params.size(), so start moves one past it and ends the loop.
    start = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    Error err;
    if (key == "parseTime") {
      err = setBool(cfg.parseTime, value);
    } else if (key == "loc") {
      auto name = unescape(value, true);
      if (!name) return name.error();
      auto zone = TimeZone::load(*name);
      if (!zone) return zone.error();
      cfg.loc = *zone;
    } else if (key == "charset") {
      // Cleared first so that a repeated charset replaces the earlier list instead of extending
      // it. "utf8mb4,utf8" gives two entries in that order; an empty value gives one empty entry.
      cfg.charsets.clear();
      size_t s = 0;
      for (;;) {
        const size_t comma = value.find(',', s);
        cfg.charsets.emplace_back(value.substr(s, comma == std::string_view::npos ? value.npos : comma - s));
        if (comma == std::string_view::npos) break;
        s = comma + 1;
      }
    } else if (key == "collation") {
      cfg.collation = std::string(value);
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto d = parseGoDuration(value);
      if (!d) return d.error();
      (key == "timeout" ? cfg.timeout : key == "readTimeout" ? cfg.readTimeout : cfg.writeTimeout) = *d;
    } else if (key == "tls") {
      // The bool words are matched in the spelling given, whereas the two named modes are matched
      // against the lowercased copy: "Skip-Verify" is accepted, "tRUE" is an error.
      const auto b = readBool(value);
      std::string lower(value);
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (b) {
        cfg.tls = *b ? TlsMode::Verify : TlsMode::Off;
      } else if (lower == "skip-verify") {
        cfg.tls = TlsMode::SkipVerify;
      } else if (lower == "preferred") {
        cfg.tls = TlsMode::Preferred;
      } else {
        // The name is unescaped only for the message; if its escapes are malformed, the raw text
        // is shown.
        auto name = unescape(value, true);
        return Error::make("invalid value / unknown config name: " + (name ? *name : std::string(value)));
      }
    } else if (key == "multiStatements") {
      err = setBool(cfg.multiStatements, value);
    } else if (key == "clientFoundRows") {
      err = setBool(cfg.clientFoundRows, value);
    } else if (key == "columnsWithAlias") {
      err = setBool(cfg.columnsWithAlias, value);
    } else if (key == "allowAllFiles") {
      err = setBool(cfg.allowAllFiles, value);
    } else if (key == "allowCleartextPasswords") {
      err = setBool(cfg.allowCleartextPasswords, value);
    } else if (key == "maxAllowedPacket") {
      std::uint64_t n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // Checking r.ptr as well as r.ec demands that the whole value is a number: "16M" would
      // otherwise be read as 16.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return Error::make("invalid maxAllowedPacket value: " + std::string(value));
      }
      cfg.maxAllowedPacket = n;
    } else if (key == "allowNativePasswords" || key == "allowOldPasswords" || key == "allowFallbackToPlaintext" ||
               key == "checkConnLiveness" || key == "interpolateParams" || key == "rejectReadOnly" ||
               key == "strict") {
      // Switches of the Go driver that change nothing for one query without
      // parameters: checked, then ignored.
      bool unused = false;
      err = setBool(unused, value);
    } else if (key == "serverPubKey" || key == "connectionAttributes" || key == "timeTruncate") {
      // not applicable to this client
    } else {
      // An unknown key is not an error here: it becomes a session variable, with its value
      // unescaped and its key taken as written.
      auto v = unescape(value, true);
      if (!v) return v.error();
      cfg.params.emplace_back(std::string(key), std::move(*v));
    }
    if (err) return err;
  }
  return {};
}

// host:port, [v6]:port, or a host alone (the default port is added).
Error splitAddr(Config& cfg) {
  // These views point into cfg.addr, so it must not be changed before host has been copied out.
  std::string_view a = cfg.addr;
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return Error::make("address " + cfg.addr + ": missing ']' in address");
    // For "[::1]:3307" close is 4, so three characters from index 1 give "::1" and the port text
    // starts at close + 2.
    host = a.substr(1, close - 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return Error::make("address " + cfg.addr + ": missing port in address");
      port = a.substr(close + 2);
    }
  } else if (const size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    // The first and last colon differ, so there are at least two and none can be taken as the port
    // separator.
    if (a.find(':') != colon) {
      host = a;  // a bare IPv6 address
    } else {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
  }
  cfg.host = std::string(host);
  // A trailing colon with nothing after it, as in "db:", also ends up with the default port.
  if (!port.empty()) {
    unsigned p = 0;
    const auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
      return Error::make("address " + cfg.addr + ": invalid port");
    }
    cfg.port = p;
  } else {
    cfg.port = 3306;
  }
  return {};
}

}  // namespace

// An empty string is valid and yields the defaults; any other string needs a slash, even when no
// database is named.
Result<Config> parseDSN(std::string_view dsn) {
  Config cfg;
  // Searching from the right lets a socket path keep its slashes, as in "unix(/tmp/a.sock)/db". In
  // return, a slash in the database name or a parameter value has to be written as %2F.
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return Error::make("invalid DSN: missing the slash separating the database name");
  } else {
    if (slash > 0) {
      // The last '@' ends the user info and the first ':' in it ends the user name, so
      // "u:p@x:1@tcp(h)/d" gives user "u" and password "p@x:1". Neither part is unescaped.
      const size_t at = dsn.substr(0, slash).rfind('@');
      size_t netStart = 0;
      if (at != std::string_view::npos) {
        const std::string_view userInfo = dsn.substr(0, at);
        const size_t colon = userInfo.find(':');
        cfg.user = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) cfg.passwd = std::string(userInfo.substr(colon + 1));
        netStart = at + 1;
      }
      const std::string_view netAddr = dsn.substr(netStart, slash - netStart);
      const size_t paren = netAddr.find('(');
      if (paren != std::string_view::npos) {
        if (netAddr.back() != ')') {
          // A ')' further left suggests that the last slash came from a parameter: in
          // "tcp(h)/d?loc=Europe/Berlin" the address part would run up to "Europe".
          if (netAddr.find(')', paren + 1) != std::string_view::npos) {
            return Error::make("invalid DSN: did you forget to escape a param value?");
          }
          return Error::make("invalid DSN: network address not terminated (missing closing brace)");
        }
        // Drops both parentheses: "tcp(h:1)" has 8 characters with '(' at 3, so 8 - 3 - 2 = 3
        // characters remain, "h:1".
        cfg.addr = std::string(netAddr.substr(paren + 1, netAddr.size() - paren - 2));
        cfg.net = std::string(netAddr.substr(0, paren));
      } else {
        cfg.net = std::string(netAddr);
      }
    }
    std::string_view rest = dsn.substr(slash + 1);
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      if (Error err = parseParams(cfg, rest.substr(q + 1))) return err;
      rest = rest.substr(0, q);
    }
    // Unescaped only after the '?' split, so an escaped question mark can be part of the name; a
    // plus stays a plus.
    auto db = unescape(rest, false);
    if (!db) return db.error();
    cfg.dbName = std::move(*db);
  }

  // net can be empty despite its initial value, since "user@/db" and "(host)/db" both assign an
  // empty string above.
  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.net == "tcp4" || cfg.net == "tcp6") cfg.net = "tcp";
  if (cfg.addr.empty()) {
    if (cfg.net == "tcp") {
      cfg.addr = "127.0.0.1:3306";
    } else if (cfg.net == "unix") {
      cfg.addr = "/tmp/mysql.sock";
    } else {
      return Error::make("default addr for network '" + cfg.net + "' unknown");
    }
  } else if (cfg.net != "tcp" && cfg.net != "unix") {
    return Error::make("unknown network " + cfg.net);
  }
  if (cfg.net == "tcp") {
    if (Error err = splitAddr(cfg)) return err;
  }
  return cfg;
}

// Reads a sign and then number-unit pairs, adding them up in nanoseconds: "1h30m" is 3600 s plus
// 1800 s. The sign applies to the whole sum and is kept apart until the end.
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  // time.ParseDuration step for step: whole numbers in unsigned 64 bits, the
  // fraction through float64 as Go computes it, and -2^63 ns still in range.
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  const std::string quoted = fmt::format("\"{}\"", s);
  const Error invalid = Error::make("time: invalid duration " + quoted);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view in = s;
  bool neg = false;
  if (!in.empty() && (in[0] == '-' || in[0] == '+')) {
    neg = in[0] == '-';
    in.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (in == "0") return std::chrono::nanoseconds(0);
  if (in.empty()) return invalid;
  std::uint64_t total = 0;
  while (!in.empty()) {
    if (!(in[0] == '.' || digit(in[0]))) return invalid;
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < in.size() && digit(in[i]); ++i) {
      // Tested before multiplying, so v * 10 plus a digit cannot wrap around 64 bits.
      if (v > limit / 10) return invalid;
      v = v * 10 + static_cast<std::uint64_t>(in[i] - '0');
      if (v > limit) return invalid;
    }
    const bool pre = i > 0;
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (i < in.size() && in[i] == '.') {
      ++i;
      const size_t fracStart = i;
      bool overflow = false;
      for (; i < in.size() && digit(in[i]); ++i) {
        // Surplus digits are still consumed so that the unit is found after them.
        if (overflow) continue;
        // Past 63 bits the fraction just stops gaining precision.
        if (f > (limit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(in[i] - '0');
        if (y > limit) {
          overflow = true;
          continue;
        }
        // f and scale advance together, which keeps f / scale equal to the fraction read so far.
        f = y;
        scale *= 10;
      }
      post = i > fracStart;
    }
    // ".5s" and "5.s" are both fine, but a lone dot has no digits on either side.
    if (!pre && !post) return invalid;
    // The unit runs to the next digit or dot, so a sign in the middle becomes part of it: "1h-3m"
    // fails on the unknown unit "h-".
    size_t u = i;
    while (u < in.size() && in[u] != '.' && !digit(in[u])) ++u;
    const std::string_view unit = in.substr(i, u - i);
    if (unit.empty()) return Error::make("time: missing unit in duration " + quoted);
    std::uint64_t mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000;
    } else if (unit == "m") {
      mult = 60000000000;
    } else if (unit == "h") {
      mult = 3600000000000;
    } else {
      return Error::make("time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    }
    // Dividing the limit avoids overflow in the product: for hours the largest whole number is
    // 2562047.
    if (v > limit / mult) return invalid;
    v *= mult;
    if (f > 0) {
      // "1.5s" has f = 5 and scale = 10, adding 5 * (1e9 / 10) = 500000000 ns. The cast truncates,
      // so "0.5ns" adds nothing.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > limit) return invalid;
    }
    total += v;
    if (total > limit) return invalid;
    in.remove_prefix(u);
  }
  // Negates in unsigned arithmetic, because a total of 2^63 has no positive signed counterpart;
  // the next check rejects that total when there is no minus sign.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  if (total > limit - 1) return invalid;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace velto::db::mysql
