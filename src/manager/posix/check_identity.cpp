#include "manager/check_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <string_view>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"
#include "manager/install.h"
#include "manager/posix/command.h"
#include "platform/system.h"

namespace velto::manager {
namespace {

// The unit's settings that shape what a check meets, copied as systemctl
// shows them: where it runs, what of the file system and network it sees.
constexpr std::string_view copiedProperties[] = {"WorkingDirectory", "UMask",         "ProtectSystem",
                                                 "ProtectHome",      "PrivateTmp",    "PrivateDevices",
                                                 "NoNewPrivileges",  "RestrictAddressFamilies"};

std::map<std::string, std::string> showUnit(std::string& error) {
  std::vector<std::string> argv{"systemctl", "show", systemdUnitName, "-p", "LoadState", "-p", "User", "-p", "Group"};
  for (auto p : copiedProperties) {
    argv.emplace_back("-p");
    argv.emplace_back(p);
  }
  std::map<std::string, std::string> props;
  auto r = posix::runCommand(argv);
  if (!r) {
    error = r.error().message();
    return props;
  }
  if (r->status != 0) {
    error = fmt::format("{}: {}", r->text, trimSpace(r->output));
    return props;
  }
  std::string_view rest = r->output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return props;
}

// A property of the unit as D-Bus holds it: the environment's entries and
// files exactly, where systemctl's text would need unquoting.
Result<json::Document> unitProperty(std::string_view name) {
  auto r = posix::runCommand({"busctl", "--json=short", "get-property", "org.freedesktop.systemd1",
                              "/org/freedesktop/systemd1/unit/velto_2detl_2eservice", "org.freedesktop.systemd1.Service",
                              std::string(name)});
  if (!r) return r.error();
  if (r->status != 0) return Error::make(fmt::format("{}: {}", r->text, trimSpace(r->output)));
  auto doc = json::parse(trimSpace(r->output));
  if (!doc) return Error::wrap(fmt::format("busctl's {}", name), doc.error());
  return doc;
}

}  // namespace

std::string currentAccount() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  return fmt::format("uid {}", ::geteuid());
}

ServiceRun runAsService(const std::vector<std::string>& args) {
  ServiceRun run;
  std::string error;
  auto props = showUnit(error);
  if (!error.empty() || props["LoadState"] != "loaded") {
    // No systemd, or no unit: nothing installed to run as.
    return run;
  }
  run.account = props["User"].empty() ? "root" : props["User"];
  if (::geteuid() != 0) {
    run.outcome = ServiceRun::Outcome::NotAllowed;
    return run;
  }
  auto self = platform::executablePath();
  if (!self) {
    run.outcome = ServiceRun::Outcome::Failed;
    run.error = self.error().message();
    return run;
  }

  std::vector<std::string> argv{"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--service-type=exec",
                                "--description=velto-etl check in the service's identity"};
  for (const char* p : {"User", "Group"}) {
    if (!props[p].empty()) argv.push_back(fmt::format("--property={}={}", p, props[p]));
  }
  for (auto p : copiedProperties) {
    const std::string& v = props[std::string(p)];
    if (!v.empty()) argv.push_back(fmt::format("--property={}={}", p, v));
  }
  auto env = unitProperty("Environment");
  auto files = unitProperty("EnvironmentFiles");
  if (!env || !files) {
    run.outcome = ServiceRun::Outcome::Failed;
    run.error = (!env ? env.error() : files.error()).message();
    return run;
  }
  // --setenv takes the value as it is; a property would split it at blanks.
  const json::Value vars = env->root().find("data");
  for (std::size_t i = 0; i < vars.size(); ++i) argv.push_back(fmt::format("--setenv={}", vars.at(i).str()));
  const json::Value fileList = files->root().find("data");
  for (std::size_t i = 0; i < fileList.size(); ++i) {
    const json::Value f = fileList.at(i);
    argv.push_back(fmt::format("--property=EnvironmentFile={}{}", f.at(1).boolean() ? "-" : "", f.at(0).str()));
  }
  argv.emplace_back("--");
  argv.push_back(*self);
  argv.insert(argv.end(), args.begin(), args.end());

  // The command line holds the unit's environment (a proxy's password, say):
  // no message names more than the program.
  auto r = posix::runCommand(argv, posix::Stderr::Inherited);
  if (!r || r->output.empty()) {
    run.outcome = ServiceRun::Outcome::Failed;
    run.error = r ? fmt::format("systemd-run ended with {}", r->status < 0 ? std::string("a signal")
                                                                             : fmt::format("exit status {}", r->status))
                  : std::string("systemd-run cannot be started");
    return run;
  }
  run.outcome = ServiceRun::Outcome::Ran;
  run.output = std::move(r->output);
  return run;
}

}  // namespace velto::manager
