// The configuration file "config.yaml": finding, reading, checking, and the
// service-name rule.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace velto {

struct Config {
  std::string Token;
  std::string Driver;
  std::string ConnectionURL;
  std::string ServiceName;
  bool LogToFile = false;
  // For the installer only; absent when the file does not say.
  std::optional<bool> UseLocalSystem = std::nullopt;
};

inline constexpr const char* configFileName = "config.yaml";
inline constexpr const char* serviceNamePrefix = "VeltoETL-";
inline constexpr const char* defaultServiceName = "VeltoETL-Gateway";

// Reads and checks the file anew on every call.
Result<Config> GetConfig();

// The two candidate paths, in the order they are tried: beside the
// executable, then in the working directory.
std::vector<std::string> getConfigPaths();
std::string getDefaultConfigPath();

// GetConfig over an explicit candidate list (what GetConfig does after
// working out the paths). `readPath`, when given, receives the candidate that
// was read (also when its content then fails), empty when none could be.
Result<Config> loadConfig(const std::vector<std::string>& paths, std::string* readPath = nullptr);

// Why a candidate that is there could not be read, for a person to act on
// (loadConfig itself moves on without a word).
struct Unreadable {
  Error reason;  // its text names the file
  // The file is kept from this account: another (an elevated prompt, root)
  // may read it.
  bool accessDenied = false;
  std::string path;
};

// The first candidate that exists but cannot be read (no permission, a
// folder, a file another program holds locked); nothing when each is either
// missing or readable, or when one must not be read at all (loadConfig's
// own error says why).
std::optional<Unreadable> unreadableConfig(const std::vector<std::string>& paths);

// Parses YAML text into a record, without checking it.
Result<Config> parseConfig(const std::string& text);

// Checks the record; puts the prefix in front of a service name that lacks it.
Error validateConfig(Config* config);

// The configured service name, or the default when the configuration cannot
// be loaded or names none. Never fails.
std::string GetConfiguredServiceName();
std::string configuredServiceNameFrom(const std::vector<std::string>& paths);

}  // namespace velto
