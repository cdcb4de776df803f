// `velto-etl check` run where it counts: in the installed service's own
// account and environment. An administrator's proxy variables, trusted roots,
// database logins and shares are not the service's, so checks run in the
// administrator's identity can pass where the service fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "manager/check.h"

namespace velto::manager {

struct ServiceRun {
  enum class Outcome {
    NoService,   // none installed: nothing to run as
    NotAllowed,  // this account cannot start a process as the service's
    Ran,         // output holds what the program wrote
    Failed,      // error says why
  };
  Outcome outcome = Outcome::NoService;
  std::string account;  // the service's account, when known
  std::string output;   // standard output of the run
  std::string error;
};

// Runs this program with `args` as the installed service runs: its account,
// its environment (the unit's on Linux) and, on Linux, its sandbox. Its
// standard error goes to this program's.
ServiceRun runAsService(const std::vector<std::string>& args);

// The account this process runs as.
std::string currentAccount();

#ifdef _WIN32
// The other side of runAsService on Windows: this program started by the
// service manager as a short-lived service of the service's account; runs
// the checks and writes their report (JSON) to `resultPath`.
int runChecksAsServiceProcess(const std::string& resultPath);
#endif

// The checks as the service would meet them: run through runAsService with
// `args` (the check command asking for JSON in its own identity), or, when
// that cannot be, by `here` in this process. The report's account says which.
CheckReport checksAsService(const ServiceRun& run, const std::string& current,
                            const std::function<CheckReport()>& here);

}  // namespace velto::manager
