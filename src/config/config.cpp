#include "config/config.h"

#include <cstdio>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "core/gotext.h"
#include "core/strings.h"
#include "platform/path.h"
#include "platform/system.h"

namespace velto {
namespace {

constexpr const char* allowedDrivers[] = {"mysql", "mssql", "adodb", "pohoda", "sqlserver"};
constexpr const char* invalidServiceNameChars[] = {"/", "\\", ":", "*", "?", "\"", "<", ">", "|"};

// The whole file, or nothing when any part of reading it fails.
std::optional<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return data;
}

// A missing or null key leaves the field as it is; anything that is not a
// scalar of the field's type is a parse error (yaml-cpp throws).
void readText(const YAML::Node& root, const char* key, std::string& field) {
  const YAML::Node n = root[key];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) throw YAML::TypedBadConversion<std::string>(n.Mark());
  field = n.Scalar();
}

void readBool(const YAML::Node& root, const char* key, bool& field) {
  const YAML::Node n = root[key];
  if (!n || n.IsNull()) return;
  field = n.as<bool>();
}

void readBool(const YAML::Node& root, const char* key, std::optional<bool>& field) {
  bool value = false;
  const YAML::Node n = root[key];
  if (!n || n.IsNull()) return;
  readBool(root, key, value);
  field = value;
}

}  // namespace

std::string getDefaultConfigPath() {
  std::string dir;
  if (auto exe = platform::executablePath(); exe.ok()) dir = platform::dirOf(exe.value());
  return platform::joinPath({dir, configFileName});
}

std::vector<std::string> getConfigPaths() {
  std::string wd;
  if (auto cwd = platform::workingDirectory(); cwd.ok()) wd = cwd.value();
  return {getDefaultConfigPath(), platform::joinPath({wd, configFileName})};
}

Result<Config> parseConfig(const std::string& text) {
  Config cfg;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return cfg;
    if (!root.IsMap()) throw YAML::TypedBadConversion<Config>(root.Mark());
    readText(root, "token", cfg.Token);
    readText(root, "driver", cfg.Driver);
    readText(root, "connection_url", cfg.ConnectionURL);
    readText(root, "service_name", cfg.ServiceName);
    readBool(root, "log_to_file", cfg.LogToFile);
    readBool(root, "use_local_system", cfg.UseLocalSystem);
  } catch (const YAML::Exception& e) {
    return Error::make(e.what());
  }
  return cfg;
}

Error validateConfig(Config* config) {
  if (config == nullptr) return Error::make("config cannot be nil");
  if (trimSpace(config->Driver).empty()) return Error::make("driver is required");

  bool known = false;
  std::string allowed;
  for (const char* d : allowedDrivers) {
    if (!allowed.empty()) allowed += ", ";
    allowed += d;
    known = known || config->Driver == d;
  }
  if (!known) return errorf("driver must be one of: {}, got: {}", allowed, config->Driver);

  if (trimSpace(config->ConnectionURL).empty()) return Error::make("connection_url is required");

  if (!config->ServiceName.empty()) {
    if (config->ServiceName.rfind(serviceNamePrefix, 0) != 0) {
      config->ServiceName = serviceNamePrefix + config->ServiceName;
    }
    for (const char* c : invalidServiceNameChars) {
      if (contains(config->ServiceName, c)) return errorf("service name contains invalid character: {}", c);
    }
  }

  const std::string& d = config->Driver;
  const std::string& url = config->ConnectionURL;
  if (d == "adodb" && !contains(url, "Provider=")) {
    return Error::make("adodb connection_url must contain 'Provider=' parameter");
  }
  if ((d == "mssql" || d == "sqlserver") && !contains(url, "server=")) {
    return Error::make("mssql/sqlserver connection_url must contain 'server=' parameter");
  }
  if (d == "mysql" && !contains(url, "@tcp(")) {
    return Error::make("mysql connection_url must contain '@tcp(host:port)' format");
  }
  return {};
}

Result<Config> loadConfig(const std::vector<std::string>& paths, std::string* readPath) {
  std::optional<std::string> content;
  if (readPath) readPath->clear();
  for (const auto& p : paths) {
    content = readWholeFile(p);
    if (content) {
      if (readPath) *readPath = p;
      break;
    }
  }
  if (!content) return errorf("config file not found in any of the following paths: {}", gotext::formatStrings(paths));

  auto parsed = parseConfig(*content);
  if (!parsed) return Error::wrap("failed to parse config file", parsed.error());
  Config cfg = std::move(parsed).value();
  if (Error err = validateConfig(&cfg)) return Error::wrap("configuration validation failed", err);
  return cfg;
}

Result<Config> GetConfig() { return loadConfig(getConfigPaths()); }

std::string configuredServiceNameFrom(const std::vector<std::string>& paths) {
  auto cfg = loadConfig(paths);
  if (!cfg || cfg->ServiceName.empty()) return defaultServiceName;
  return cfg->ServiceName;
}

std::string GetConfiguredServiceName() { return configuredServiceNameFrom(getConfigPaths()); }

}  // namespace velto
