// `velto-etl check`: the configuration and every connection the agent makes,
// each tested the way the agent itself goes about it, with a verdict and, when
// it fails, the fix to try.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cloud/api.h"
#include "intake/mqtt_client.h"

namespace velto::manager {

enum class Verdict { Pass, Fail, Skip };

struct CheckResult {
  std::string name;    // "configuration", "cloud API", ...
  Verdict verdict = Verdict::Skip;
  std::string detail;  // what was found
  std::string fix;     // what to try; empty when it passed
};

struct CheckReport {
  std::string configPath;  // the file read, empty when none could be
  std::vector<CheckResult> results;
  // Who ran the checks ("velto-etl, the service's account, ..."); what
  // passes for an administrator may fail for the service. Empty: not said.
  std::string account;

  bool passed() const;
};

// The names of the checks, in the order they run and are reported.
inline constexpr const char* CheckConfiguration = "configuration";
inline constexpr const char* CheckApi = "cloud API";
inline constexpr const char* CheckBroker = "broker";
inline constexpr const char* CheckDatabase = "database";
inline constexpr const char* CheckProxy = "proxy and CA";
inline constexpr const char* CheckClock = "clock";

// A skew beyond this breaks presigned URLs and TLS.
inline constexpr std::chrono::minutes MaxClockSkew{5};

struct CheckOptions {
  // The candidate files; empty: the agent's own (beside this program, then
  // the working directory).
  std::vector<std::string> configPaths;
  // The API; null: the build's origin.
  cloud::ApiClient* api = nullptr;
  MqttOptions mqtt;
  // Bounds the API call and the database check each.
  std::chrono::seconds timeout{30};
  // Opens and pings one database (driver, connection string); null: the
  // agent's own clients. The Access files of a Pohoda folder go through it.
  std::function<Error(const std::string& driver, const std::string& connString)> openDatabase;
  // This machine's clock.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Runs every check. Nothing in the report carries the token or a password.
CheckReport runChecks(const CheckOptions& opts = {});

// Replaces every occurrence of each secret (at least 4 characters long) in
// the text by "***".
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace velto::manager
