/*
 * Turns the command line into one of four commands and its result into an exit status.
 * runCommandLine declares the options, parses them into local variables and hands those to check,
 * status or install, the last serving uninstall too. Each command does its work while a LogLines
 * object controls where log lines go, and turns the outcome into 0 or 1; 2 is kept for parse
 * errors. By default, check starts this same program again as the service and falls back to
 * running the checks in this process.
 */
#include "manager/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/log.h"
#include "manager/check.h"
#include "manager/check_identity.h"
#include "manager/install.h"
#include "manager/report.h"
#include "manager/status.h"
#include "platform/proxy.h"

namespace velto::manager {
namespace {

// Writes by length, so the view needs no terminating null, and adds no newline: callers supply
// their own. The flush makes progress lines appear while a long command is still working.
void print(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// The agent's modules log as they work; the manager shows those lines only
// when asked (on standard error, so that --json stays one document), and
// never the token.
class LogLines {
 public:
  // The sink lives in the log module, not in this object, so the lambda copies `show` instead of
  // referring to a member.
  explicit LogLines(bool show) {
    log::setSink([show](std::string_view line) {
      if (show) print(stderr, line);
    });
  }
  // Sets an empty sink rather than restoring the previous one, so two of these must not overlap:
  // the inner one's end would also cut off the outer one's lines.
  ~LogLines() { log::setSink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
};

// Exit status 0 means the report passed, 1 that it did not. On Windows a non-empty `serviceResult`
// marks the process started on behalf of another check; it returns before anything is printed,
// because its report goes to that file.
int check(bool json, bool verbose, bool asMe, const std::string& serviceResult) {
#ifdef _WIN32
  if (!serviceResult.empty()) {
    LogLines logs(false);
    return runChecksAsServiceProcess(serviceResult);
  }
#else
  (void)serviceResult;
#endif
  CheckReport report;
  {
    LogLines logs(verbose);
    // Passed on as a function so that checksAsService pays for a local run only when the service's
    // run yields no report.
    const auto here = [] { return runChecks(); };
    if (asMe) {
      report = here();
    } else {
      // `--as-me` makes the second process take the branch above; without it, that process would
      // try to start yet another. `--json` is needed because checksAsService parses the output,
      // whichever format the user asked for here.
      std::vector<std::string> args{"check", "--json", "--as-me"};
      if (verbose) args.emplace_back("--verbose");
      report = checksAsService(runAsService(args), currentAccount(), here);
    }
  }
  print(stdout, json ? formatJson(report) : formatText(report));
  return report.passed() ? 0 : 1;
}

// Returns 0 only when the service is running, so scripts can test the status without reading the
// text.
int status(std::size_t lines) {
  StatusOptions opts;
  opts.logLines = lines;
  StatusReport report;
  {
    LogLines logs(false);
    report = gatherStatus(opts);
  }
  print(stdout, report.text);
  return report.running ? 0 : 1;
}

// Serves both install and uninstall, chosen by `remove`. An empty `root` is what both get when the
// option isn't given, and on Windows, where it isn't offered.
int install(bool remove, const std::string& root, bool verbose) {
  InstallOptions opts;
  opts.root = root;
  // Steps go to standard output as they happen, whereas the final error goes to standard error.
  const Say say = [](std::string_view line) { print(stdout, fmt::format("{}\n", line)); };
  Error err;
  {
    LogLines logs(verbose);
    err = remove ? uninstallService(opts, say) : installService(opts, say);
  }
  if (err) {
    print(stderr, fmt::format("velto-etl {}: {}\n", remove ? "uninstall" : "install", err.message()));
    return 1;
  }
  return 0;
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args) {
  CLI::App app{"velto-etl: the manager of the Velto ETL gateway agent (velto-etl-service) installed beside it.",
               "velto-etl"};
  app.set_version_flag("--version", fmt::format("velto-etl {} (built {})", build::Version, build::BuildTime),
                       "Print the version and exit");
  // Exactly one subcommand must be given. The dispatch at the end relies on this: once check,
  // status and install are ruled out, only uninstall is left.
  app.require_subcommand(1);
  app.footer("When the gateway does not show up in the cloud, run: velto-etl check");

  // CLI11 keeps references to these variables and fills them during parse, so they must outlive
  // it. `verbose` is bound by check, install and uninstall alike, which can't clash as only one of
  // them is parsed.
  bool json = false, verbose = false, asMe = false;
  CLI::App* checkCmd = app.add_subcommand("check", "Test the configuration and each connection the agent makes");
  checkCmd->footer(
      "Checks, in order: the configuration (read as the agent reads it), the cloud API and the token (the "
      "registration call), the broker over wss with the gateway's identity, the database with a trivial query, the "
      "proxy and CA settings, the clock against the API's. Each failure comes with the fix to try. Exit status 0 only "
      "when every check passed.\nThe broker check connects with the gateway's own identity and a clean session: a "
      "running agent is disconnected for a moment and reconnects and subscribes again by itself.\nWith the service "
      "installed and the rights to do it (root; an elevated prompt), the checks run in the service's account with "
      "its environment, which are what the agent meets; the report's first line says who ran them.");
  checkCmd->add_flag("--json", json, "Print the results as one JSON document");
  checkCmd->add_flag("-v,--verbose", verbose, "Also print the agent modules' log lines (standard error)");
  checkCmd->add_flag("--as-me", asMe,
                     "Run the checks in this account with its environment, not in the installed service's");
  // How the manager runs them in the service's account on Windows: as a
  // short-lived service that leaves its report in this file.
  std::string serviceResult;
  // The empty group name hides the option from the help text while it still parses.
  checkCmd->add_option("--service-result", serviceResult)->group("");

  std::size_t lines = 20;
  CLI::App* statusCmd =
      app.add_subcommand("status", "Show the service's state, the installed version, the self-update's state, the "
                                   "recent starts with any rollback due, and the end of service.log");
  statusCmd->footer(
      "The update state and the crash history are read from the agent's data folder (on Linux the service "
      "account's: run it as root). Exit status 0 when the service runs.");
  // The default shown in the help is captured from `lines` at this point, so 20 must be set before
  // this call.
  statusCmd->add_option("-n,--lines", lines, "How many lines of service.log to show")->capture_default_str();

  std::string root;
  CLI::App* installCmd = app.add_subcommand("install", "Register the agent beside this program as a service");
  CLI::App* uninstallCmd = app.add_subcommand("uninstall", "Stop and remove the service");
#ifdef _WIN32
  installCmd->footer(
      "Registers velto-etl-service.exe beside this program as a Windows service: the name from config.yaml's "
      "service_name (default VeltoETL-Gateway), automatic start, LocalSystem (NetworkService with use_local_system: "
      "false), restarted after 10 s, 10 s and then 60 s when it fails; makes config.yaml readable by SYSTEM and "
      "Administrators only and starts the service. A registration of the same program under another name is "
      "replaced; a running service is restarted. Needs an elevated prompt; may be run again.");
  uninstallCmd->footer(
      "Stops (waiting up to 90 s) and removes the Windows services that run velto-etl-service.exe from this folder, "
      "found by their program whatever config.yaml says; the files are kept. Needs an elevated prompt.");
#else
  installCmd->footer(
      "Registers velto-etl-service beside this program as a systemd service: the system account velto-etl owning "
      "its folder, config.yaml readable by that account only, the unit velto-etl.service (aliased by the configured "
      "service name) and the polkit rule for self-update, enabled and started. Needs root; may be run again.");
  uninstallCmd->footer(
      "Stops, disables and removes the systemd unit and the polkit rule; the folder, the account and "
      "/var/lib/velto-etl are kept. Needs root.");
#endif
  for (CLI::App* cmd : {installCmd, uninstallCmd}) {
    cmd->add_flag("-v,--verbose", verbose, "Also print the log lines of the steps (standard error)");
#ifndef _WIN32
    cmd->add_option("--root", root,
                    "Install into this folder as if it were / (files, account, unit links; systemd is not asked)");
#endif
  }

  // CLI11 wants the program name first, and its arguments back to front.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports `--help` and `--version` by throwing; exit prints the text and returns 0
    // for them. Any other code becomes 2, so that 1 keeps meaning that a command ran and failed.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  // Paho would read https_proxy by itself, past no_proxy (see the agent's main).
  platform::hideHttpsProxyFromPaho();
  // A subcommand converts to true when it was the one parsed.
  if (*checkCmd) return check(json, verbose, asMe, serviceResult);
  if (*statusCmd) return status(lines);
  if (*installCmd) return install(false, root, verbose);
  return install(true, root, verbose);
}

}  // namespace velto::manager
