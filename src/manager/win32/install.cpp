#include "manager/install.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/constants.h"
#include "install/service_control.h"
#include "manager/config_access.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/win32/event_source.h"
#include "platform/win32/service_setup.h"

namespace velto::manager {
namespace {

namespace win = platform::win32;
using namespace std::chrono_literals;

constexpr const char* serviceProgram = "velto-etl-service.exe";
constexpr const char* networkService = "NT AUTHORITY\\NetworkService";

Error elevated(const Error& err, std::string_view what) {
  if (err.is(ErrorKind::PermissionDenied)) {
    return Error::make(fmt::format("{}: administrator rights are needed: run velto-etl from an elevated prompt ({})",
                                   what, err.message()),
                       ErrorKind::PermissionDenied);
  }
  return Error::wrap(what, err);
}

struct Installed {
  std::string dir;
  std::string configPath;
  std::string program;  // the agent's executable, as the service runs it
  std::optional<Config> config;
  std::string name;
};

// The agent beside this program and its configuration; an invalid
// configuration is an error (it would name the wrong service), a missing one
// is not.
Result<Installed> whatIsInstalled() {
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  Installed in;
  in.dir = platform::dirOf(*exe);
  in.configPath = platform::joinPath({in.dir, configFileName});
  in.program = platform::joinPath({in.dir, serviceProgram});
  in.name = defaultServiceName;
  if (!platform::statFile(in.configPath)) return in;
  auto cfg = loadConfig({in.configPath});
  if (!cfg) {
    if (auto unreadable = unreadableConfig({in.configPath})) {
      return Error::make(unreadableConfigText(*unreadable, "install"), unreadable->reason.kind());
    }
    return Error::wrap("fix " + in.configPath + " first", cfg.error());
  }
  in.config = std::move(cfg).value();
  if (!in.config->ServiceName.empty()) in.name = in.config->ServiceName;
  return in;
}

// Stops the service, waiting as long as an update does (its jobs' final
// reports may take a minute), and removes it.
Error stopAndRemove(const std::string& name, const Say& say) {
  if (Error err = install::stopWindowsService(name, managerServiceStopTimeout)) {
    if (err.is(ErrorKind::NotFound)) return {};
    return elevated(err, "cannot stop the service " + name);
  }
  auto removed = win::removeService(name);
  if (!removed) return elevated(removed.error(), "cannot remove the service " + name);
  if (*removed) say(fmt::format("service {} removed", name));
  // Its events stay in the log; without the source they lose their texts.
  if (auto source = win::removeEventSource(name); !source) {
    return elevated(source.error(), "cannot remove the event source " + name);
  }
  return {};
}

}  // namespace

Error installService(const InstallOptions& opts, const Say& say) {
  if (!opts.root.empty()) return Error::make("--root is for Linux installations only");
  // The configuration holds the token: closed before anything else can
  // fail, its own reading included.
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  const std::string configPath = platform::joinPath({platform::dirOf(*exe), configFileName});
  if (platform::statFile(configPath)) {
    if (Error err = win::restrictFileAccess(configPath)) return elevated(err, "cannot protect " + configPath);
  }
  auto in = whatIsInstalled();
  if (!in) return in.error();

  // LocalSystem unless the configuration says otherwise; the other account
  // must then read the configuration and write where the agent writes.
  const bool localSystem = !in->config || in->config->UseLocalSystem.value_or(true);
  const std::string account = localSystem ? "" : win::SidNetworkService;
  const std::string accountName = localSystem ? "LocalSystem" : networkService;
  if (in->config) {
    if (!localSystem) {
      if (Error err = win::restrictFileAccess(in->configPath, {account})) {
        return elevated(err, "cannot protect " + in->configPath);
      }
    }
    say(fmt::format("{} readable by SYSTEM and Administrators{} only", in->configPath,
                    localSystem ? "" : " and the service's account"));
  }

  const std::string program = platform::joinPath({in->dir, serviceProgram});
  if (!platform::statFile(program)) return Error::make(fmt::format("no {} beside velto-etl in {}", serviceProgram, in->dir));

  // Whoever may change a file here may run it as the service: the folder is
  // taken over whatever it was made as.
  if (Error err = win::protectInstallFolder(in->dir, account, in->configPath)) {
    return elevated(err, "cannot protect the install folder " + in->dir);
  }
  say(fmt::format("{} owned by the Administrators: SYSTEM and Administrators full control, {}Users read and run",
                  in->dir, localSystem ? "" : networkService + std::string(" modify, ")));

  // The crash-loop rollback trusts what it finds there: made here with its
  // final owner and list, since NetworkService could not set them.
  const std::string data = platform::dataDirectory();
  std::string movedTo;
  if (Error err = win::prepareDataFolder(data, account, &movedTo)) {
    return elevated(err, "cannot prepare the data folder " + data);
  }
  if (!movedTo.empty()) {
    say(fmt::format("{} was someone else's or open to others: moved aside to {}, its content is not used", data,
                    movedTo));
  }
  say(fmt::format("{} owned by the Administrators: SYSTEM, Administrators{} only", data,
                  localSystem ? "" : " and " + std::string(networkService)));

  // One service per installation: a registration of this program under
  // another name (service_name changed since) would be a second agent with
  // the same token and broker identity.
  auto registered = win::servicesRunningProgram(program);
  if (!registered) return elevated(registered.error(), "cannot list the services");
  bool wasRunning = false;
  for (const auto& old : *registered) {
    if (old == in->name) {
      auto state = install::queryServiceState(old);
      wasRunning = state && *state != platform::service::StateStopped;
      continue;
    }
    say(fmt::format("service {} runs {} too: replaced by {}", old, program, in->name));
    if (Error err = stopAndRemove(old, say)) return err;
  }

  win::ServiceSetup setup;
  setup.name = in->name;
  setup.displayName = in->name == defaultServiceName ? "Velto ETL Gateway" : "Velto ETL Gateway (" + in->name + ")";
  setup.description = "Runs the cloud's data extraction jobs against the local database.";
  setup.commandLine = "\"" + program + "\"";
  setup.restartDelays = {10s, 10s, 60s};
  setup.resetPeriod = 86400s;
  setup.actionsOnErrorStop = true;
  if (!localSystem) {
    setup.account = networkService;
    // Its own updates and crash-loop rollbacks stop and start it.
    setup.controllers = {account};
  }
  auto created = win::installService(setup);
  if (!created) return elevated(created.error(), "cannot register the service " + in->name);
  say(fmt::format("service {} {}: {}, automatic start, as {}, restarted after 10s, 10s, then 60s", in->name,
                  *created ? "registered" : "updated", setup.commandLine, accountName));
  if (Error err = win::registerEventSource(in->name, program)) {
    return elevated(err, "cannot register the event source " + in->name);
  }
  say(fmt::format("event source {} in the Application log, its messages in {}", in->name, program));

  if (!in->config) {
    say(fmt::format("no {} yet: put it beside velto-etl-service.exe, then run velto-etl install again", in->configPath));
    return {};
  }
  if (wasRunning) {
    // Its program and settings as registered now take effect with a new start.
    if (Error err = install::stopWindowsService(in->name, managerServiceStopTimeout)) {
      return elevated(err, "cannot restart the service " + in->name);
    }
    say(fmt::format("service {} stopped, to start it with what was registered", in->name));
  }
  if (Error err = install::startWindowsService(in->name, serviceStartTimeout)) {
    return Error::wrap("the service is registered but did not start", err);
  }
  say(fmt::format("service {} running", in->name));
  return {};
}

Error uninstallService(const InstallOptions& opts, const Say& say) {
  if (!opts.root.empty()) return Error::make("--root is for Linux installations only");
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  const std::string program = platform::joinPath({platform::dirOf(*exe), serviceProgram});
  // The services running this installation's program, whatever the
  // configuration says (it may be unreadable or broken by now); and the one
  // it names, as before.
  auto names = win::servicesRunningProgram(program);
  if (!names) return elevated(names.error(), "cannot list the services");
  auto in = whatIsInstalled();
  if (in && std::find(names->begin(), names->end(), in->name) == names->end()) {
    if (install::queryServiceState(in->name)) names->push_back(in->name);
  }
  if (names->empty()) {
    say(in ? fmt::format("service {} is not installed", in->name)
           : fmt::format("no service runs {}: nothing to remove ({})", program, in.error().message()));
    return {};
  }
  for (const auto& name : *names) {
    if (Error err = stopAndRemove(name, say)) return err;
  }
  say(fmt::format("its folder and {} are kept", platform::dataDirectory()));
  return {};
}

}  // namespace velto::manager
