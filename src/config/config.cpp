#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "core/gotext.h"
#include "core/strings.h"
#include "platform/path.h"
#include "platform/system.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#endif

namespace velto {
namespace {

constexpr const char* allowedDrivers[] = {"mysql", "mssql", "adodb", "pohoda", "sqlserver"};
constexpr const char* invalidServiceNameChars[] = {"/", "\\", ":", "*", "?", "\"", "<", ">", "|"};

#ifndef _WIN32
// config.yaml sits beside the programs, in a folder the service account may
// write (its log and its own executable are there): a link in its place is
// followed only when root or this process's own user made it, so that root
// reading the configuration is never led to another file of the system by
// a link the account planted. Nothing when there is no regular file to read
// (a FIFO is not waited on).
Result<std::optional<int>> openConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    struct stat lst {};
    if (errno != ELOOP || ::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return std::optional<int>();
    if (lst.st_uid != 0 && lst.st_uid != ::geteuid()) {
      return errorf("{} is a symbolic link made by another user (uid {}): not followed", path, lst.st_uid);
    }
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::optional<int>();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<int>();
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::optional<int>(fd);
}
#endif

// The whole file; nothing when it cannot be opened or read (the next place
// is tried), an error when it must not be read at all.
Result<std::optional<std::string>> readWholeFile(const std::string& path) {
#ifdef _WIN32
  std::FILE* f = std::fopen(path.c_str(), "rb");
#else
  auto fd = openConfig(path);
  if (!fd) return fd.error();
  if (!*fd) return std::optional<std::string>();
  std::FILE* f = ::fdopen(**fd, "rb");
  if (!f) ::close(**fd);
#endif
  if (!f) return std::optional<std::string>();
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data));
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
    auto read = readWholeFile(p);
    if (!read) return read.error();
    content = std::move(read).value();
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
