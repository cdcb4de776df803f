#include "manager/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/strings.h"
#include "manager/packaged_files.h"
#include "manager/posix/command.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/posix/errno_error.h"
#include "platform/posix/no_follow.h"
#include "platform/system.h"

namespace velto::manager {
namespace {

namespace fs = std::filesystem;

constexpr const char* account = "velto-etl";
constexpr const char* unitName = systemdUnitName;
constexpr const char* serviceProgram = "velto-etl-service";
// root:velto-etl, sticky: the account adds files and changes only its own.
constexpr mode_t folderMode = S_ISVTX | 0770;
// The folder and the alias the packaged units are written for.
constexpr std::string_view packagedFolder = "/opt/velto-etl";
constexpr std::string_view packagedAlias = "Alias=VeltoETL-Gateway.service";
constexpr const char* unitDir = "/etc/systemd/system";
constexpr const char* rulesDir = "/etc/polkit-1/rules.d";

// Runs a program and waits for it; its output (both streams) goes into the
// error when it fails.
Error run(const std::vector<std::string>& argv) { return posix::runChecked(argv); }

Error needRoot() {
  if (::geteuid() == 0) return {};
  return Error::make("root rights are needed: run it with sudo", ErrorKind::PermissionDenied);
}

// Where things are: `root` is prepended to every path of the target system.
struct Target {
  std::string root;  // "" for the running system
  std::string dir;   // the agent's folder as the target system sees it
  std::string manager;  // this program, as this system sees it
  std::string real(std::string_view path) const { return root + std::string(path); }
};

Result<Target> target(const InstallOptions& opts) {
  Target t;
  if (!opts.root.empty()) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(opts.root, ec);
    if (ec || !fs::is_directory(root)) return Error::make(fmt::format("--root {}: no such folder", opts.root));
    t.root = root.string();
    if (t.root == "/") t.root.clear();
  }
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  const std::string dir = platform::dirOf(*exe);
  if (!t.root.empty() && !dir.starts_with(t.root + "/")) {
    return Error::make(fmt::format("velto-etl must be run from its folder inside {}, not from {}", t.root, dir));
  }
  t.dir = dir.substr(t.root.size());
  t.manager = *exe;
  // The folder goes into the unit as it is: no quoting needed there.
  for (const char c : t.dir) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' && c != '-') {
      return Error::make(fmt::format("the folder {} cannot be named in a systemd unit: use one without blanks or "
                                     "special characters, such as {}",
                                     t.dir, packagedFolder));
    }
  }
  return t;
}

// The service name the agent looks itself up by, from its configuration
// beside it; nothing when there is none yet.
Result<std::optional<Config>> agentConfig(const Target& t) {
  const std::string path = t.real(platform::joinPath({t.dir, configFileName}));
  if (!platform::statFile(path)) return std::optional<Config>();
  auto cfg = loadConfig({path});
  if (!cfg) return Error::wrap("fix " + path + " first", cfg.error());
  return std::optional<Config>(std::move(cfg).value());
}

bool unitNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// The account as the target system knows it.
std::optional<std::pair<uid_t, gid_t>> lookUpAccount(const Target& t) {
  if (t.root.empty()) {
    if (const passwd* pw = ::getpwnam(account)) return std::pair{pw->pw_uid, pw->pw_gid};
    return std::nullopt;
  }
  std::FILE* f = std::fopen(t.real("/etc/passwd").c_str(), "re");
  if (!f) return std::nullopt;
  std::optional<std::pair<uid_t, gid_t>> found;
  while (const passwd* pw = ::fgetpwent(f)) {
    if (std::string_view(pw->pw_name) == account) {
      found = std::pair{pw->pw_uid, pw->pw_gid};
      break;
    }
  }
  std::fclose(f);
  return found;
}

// Sets the owner and the mode of a file or folder in the agent's folder,
// where the service account may have put a link in its place: the link is
// refused, never followed (through it root would hand the account any file
// of the system), and so is a file with other names (hard links).
Error own(const std::string& path, bool folder, uid_t uid, gid_t gid, mode_t mode) {
  auto fd = platform::posix::openNoFollow(path, folder);
  if (!fd) {
    if (contains(fd.error().message(), "symbolic link")) {
      return Error::make(fmt::format("refused: {} is a symbolic link; velto-etl install changes no file through a "
                                     "link: put the {} itself in its place and run it again",
                                     path, folder ? "folder" : "file"));
    }
    return fd.error();
  }
  struct stat st {};
  Error err;
  if (::fstat(*fd, &st) != 0) {
    err = platform::posix::pathError("stat", path, errno);
  } else if (!folder && st.st_nlink > 1) {
    err = Error::make(fmt::format("refused: {} has other names (hard links): put a copy of its own in its place and "
                                  "run velto-etl install again",
                                  path));
  } else if (::fchown(*fd, uid, gid) != 0) {
    err = platform::posix::pathError("chown", path, errno);
  } else if (::fchmod(*fd, mode) != 0) {  // after the owner: a change of owner clears set-id bits
    err = platform::posix::pathError("chmod", path, errno);
  }
  ::close(*fd);
  return err;
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what == with) return text;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Writes the file unless it holds exactly that already; true when written.
Result<bool> writeIfChanged(const std::string& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream old;
      old << in.rdbuf();
      if (old.str() == content) return false;
    }
  }
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return platform::posix::pathError("write", tmp, errno);
  }
  if (::chmod(tmp.c_str(), 0644) != 0) return platform::posix::pathError("chmod", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return platform::posix::pathError("rename", tmp, errno);
  return true;
}

bool isUnit(const PackagedFile& f) { return std::string_view(f.name).ends_with(".service"); }

std::vector<std::string> systemctl(const Target& t, std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"systemctl"};
  if (!t.root.empty()) argv.push_back("--root=" + t.root);
  argv.insert(argv.end(), args);
  return argv;
}

}  // namespace

Error installService(const InstallOptions& opts, const Say& say) {
  if (Error err = needRoot()) return err;
  auto t = target(opts);
  if (!t) return t.error();
  const std::string program = t->real(platform::joinPath({t->dir, serviceProgram}));
  if (!platform::statFile(program)) {
    return Error::make(fmt::format("no {} beside velto-etl in {}", serviceProgram, t->real(t->dir)));
  }
  auto cfg = agentConfig(*t);
  if (!cfg) return cfg.error();
  const std::string name = *cfg && !(*cfg)->ServiceName.empty() ? (*cfg)->ServiceName : defaultServiceName;
  if (!unitNameValid(name)) {
    return Error::make(fmt::format("the service name \"{}\" cannot name a systemd unit: use letters, digits, "
                                   "\":\", \"_\", \".\" and \"-\" in service_name",
                                   name));
  }

  auto owner = lookUpAccount(*t);
  if (owner) {
    say(fmt::format("account {} exists", account));
  } else {
    std::vector<std::string> argv{"useradd"};
    if (!t->root.empty()) argv.insert(argv.end(), {"--root", t->root});
    argv.insert(argv.end(), {"--system", "--user-group", "--no-create-home", "--home-dir", "/var/lib/velto-etl",
                             "--shell", "/usr/sbin/nologin", account});
    if (Error err = run(argv)) return Error::wrap("cannot create the account " + std::string(account), err);
    owner = lookUpAccount(*t);
    if (!owner) return Error::make(fmt::format("useradd made no account {}", account));
    say(fmt::format("account {} created", account));
  }

  // Root runs the manager and the agent reads config.yaml: both are root's,
  // in a folder that is root's too. The account may write in it (service.log,
  // and its own executable, which it replaces when it updates itself), and
  // the sticky bit keeps it from renaming or replacing a file of root's
  // there. The folder is taken first: from then on the account can change
  // only its own files in it.
  const std::string dir = t->real(t->dir);
  const auto [uid, gid] = *owner;
  if (Error err = own(dir, true, 0, gid, folderMode)) return err;
  if (Error err = own(t->manager, false, 0, 0, 0755)) return err;
  const std::string configPath = platform::joinPath({dir, configFileName});
  if (*cfg) {
    // It holds the token: the agent reads it, nobody else.
    if (Error err = own(configPath, false, 0, gid, 0640)) return err;
  }
  if (Error err = own(program, false, uid, gid, 0750)) return err;
  say(fmt::format("{} and {} belong to root, {} to {} (which may add files there and change only its own)", t->dir,
                  platform::baseOf(t->manager), serviceProgram, account));
  if (*cfg) {
    say(fmt::format("{} belongs to root, readable by {} only", platform::joinPath({t->dir, configFileName}), account));
  }

  for (const PackagedFile& f : packagedFiles) {
    std::string text = replaceAll(f.text, packagedFolder, t->dir);
    std::string path;
    if (isUnit(f)) {
      if (std::string_view(f.name) == unitName) text = replaceAll(text, packagedAlias, "Alias=" + name + ".service");
      path = t->real(platform::joinPath({unitDir, f.name}));
    } else if (fs::is_directory(t->real(rulesDir))) {
      path = t->real(platform::joinPath({rulesDir, f.name}));
    } else {
      say(fmt::format("no polkit ({}): self-update and rollback cannot stop or start the service", rulesDir));
      continue;
    }
    auto written = writeIfChanged(path, text);
    if (!written) return written.error();
    say(fmt::format("{} {}", path.substr(t->root.size()), *written ? "written" : "up to date"));
  }

  if (t->root.empty()) {
    if (Error err = run(systemctl(*t, {"daemon-reload"}))) return err;
  }
  // reenable: an alias from an earlier service name goes.
  if (Error err = run(systemctl(*t, {"reenable", unitName}))) return err;
  say(fmt::format("{} enabled (also known as {}.service)", unitName, name));
  if (!*cfg) {
    say(fmt::format("put {} into {}, then: systemctl start {}", configFileName, t->dir, unitName));
    return {};
  }
  if (!t->root.empty()) return {};
  if (Error err = run(systemctl(*t, {"start", unitName}))) return err;
  say(fmt::format("{} started", unitName));
  return {};
}

Error uninstallService(const InstallOptions& opts, const Say& say) {
  if (Error err = needRoot()) return err;
  auto t = target(opts);
  if (!t) return t.error();
  if (!platform::statFile(t->real(platform::joinPath({unitDir, unitName})))) {
    say(fmt::format("{} is not installed", unitName));
    return {};
  }
  if (t->root.empty()) {
    if (Error err = run(systemctl(*t, {"disable", "--now", unitName}))) return err;
  } else if (Error err = run(systemctl(*t, {"disable", unitName}))) {
    return err;
  }
  say(fmt::format("{} stopped and disabled", unitName));
  for (const PackagedFile& f : packagedFiles) {
    const std::string path = t->real(platform::joinPath({isUnit(f) ? unitDir : rulesDir, f.name}));
    if (::unlink(path.c_str()) == 0) {
      say(fmt::format("{} removed", path.substr(t->root.size())));
    } else if (errno != ENOENT) {
      return platform::posix::pathError("remove", path, errno);
    }
  }
  if (t->root.empty()) {
    if (Error err = run(systemctl(*t, {"daemon-reload"}))) return err;
  }
  say(fmt::format("kept: {}, /var/lib/velto-etl and the account {}", t->dir, account));
  return {};
}

}  // namespace velto::manager
