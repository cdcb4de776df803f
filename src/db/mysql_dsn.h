// The MySQL connection string in the form Go programs use:
//   [user[:password]@][net[(addr)]]/dbname[?param=value&...]
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/timezone.h"

namespace velto::db::mysql {

enum class TlsMode { Off, Verify, SkipVerify, Preferred };

struct Config {
  std::string user;
  std::string passwd;
  std::string net = "tcp";   // "tcp" or "unix"
  std::string addr;          // host:port or socket path
  std::string host;          // split from addr for tcp
  unsigned port = 3306;
  std::string dbName;

  bool parseTime = false;
  TimeZone loc = TimeZone::utc();
  std::vector<std::string> charsets;  // tried in order with SET NAMES
  std::string collation;
  std::optional<std::chrono::nanoseconds> timeout, readTimeout, writeTimeout;
  TlsMode tls = TlsMode::Off;
  bool multiStatements = false;
  bool clientFoundRows = false;
  bool columnsWithAlias = false;
  bool allowAllFiles = false;
  bool allowCleartextPasswords = false;
  std::uint64_t maxAllowedPacket = 0;  // 0: the client's default

  // Everything else: session variables, set after connecting in this order.
  std::vector<std::pair<std::string, std::string>> params;
};

Result<Config> parseDSN(std::string_view dsn);

// Go's time.ParseDuration.
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s);

}  // namespace velto::db::mysql
