#include "config/config.h"

#include <cerrno>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "core/gotext.h"
#include "core/strings.h"
#include "platform/path.h"
#include "platform/system.h"

#ifdef _WIN32
#include <windows.h>

#include <fmt/format.h>

#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/errno_error.h"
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
// (a FIFO is not waited on); `why` then says what was there instead.
Result<std::optional<int>> openConfig(const std::string& path, Unreadable& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int openErrno = errno;
    struct stat lst {};
    if (openErrno != ELOOP || ::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) {
      why = {platform::posix::pathError("open", path, openErrno), openErrno == EACCES || openErrno == EPERM, path};
      return std::optional<int>();
    }
    if (lst.st_uid != 0 && lst.st_uid != ::geteuid()) {
      return errorf("{} is a symbolic link made by another user (uid {}): not followed", path, lst.st_uid);
    }
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int linkErrno = errno;
      why = {platform::posix::pathError("open", path, linkErrno), linkErrno == EACCES || linkErrno == EPERM, path};
      return std::optional<int>();
    }
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = {errorf("{} is not a regular file", path), false, path};
    return std::optional<int>();
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::optional<int>(fd);
}
#endif

// The whole file; nothing when it cannot be opened or read (the next place
// is tried, `why` says what stood in the way: NotFound when nothing is
// there), an error when it must not be read at all.
Result<std::optional<std::string>> readWholeFile(const std::string& path, Unreadable& why) {
  std::string data;
#ifdef _WIN32
  // Wide: an install folder such as C:\Účetnictví is outside the ANSI code page.
  auto wpath = platform::win32::toUtf16(path);
  if (!wpath) {
    why = {Error::make(fmt::format("open {}: {}", path, wpath.error())), false, path};
    return std::optional<std::string>();
  }
  HANDLE h = ::CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const DWORD attrs = ::GetFileAttributesW(wpath->c_str());
    // A folder refuses to open as a file with "access denied" too.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      why = {errorf("{} is a folder", path), false, path};
    } else {
      why = {platform::win32::windowsPathError("open", path, code), code == ERROR_ACCESS_DENIED, path};
    }
    return std::optional<std::string>();
  }
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      why = {platform::win32::windowsPathError("read", path, ::GetLastError()), false, path};
      ::CloseHandle(h);
      return std::optional<std::string>();
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  ::CloseHandle(h);
#else
  auto fd = openConfig(path, why);
  if (!fd) return fd.error();
  if (!*fd) return std::optional<std::string>();
  for (;;) {
    char buf[8192];
    const ssize_t n = ::read(**fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = {platform::posix::pathError("read", path, errno), false, path};
      ::close(**fd);
      return std::optional<std::string>();
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(**fd);
#endif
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
    Unreadable why;
    auto read = readWholeFile(p, why);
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

std::optional<Unreadable> unreadableConfig(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    Unreadable why;
    auto read = readWholeFile(p, why);
    // loadConfig reports that one itself.
    if (!read) return std::nullopt;
    if (!*read && why.reason && !why.reason.is(ErrorKind::NotFound)) return why;
  }
  return std::nullopt;
}

Result<Config> GetConfig() { return loadConfig(getConfigPaths()); }

std::string configuredServiceNameFrom(const std::vector<std::string>& paths) {
  auto cfg = loadConfig(paths);
  if (!cfg || cfg->ServiceName.empty()) return defaultServiceName;
  return cfg->ServiceName;
}

std::string GetConfiguredServiceName() { return configuredServiceNameFrom(getConfigPaths()); }

}  // namespace velto
