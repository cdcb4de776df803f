/*
 * Settles which report the user sees and labels it with the identity that produced it. A run in
 * the service's account wins when its output parses as a report; every other outcome only prepares
 * an account text, then falls through to checks run in this process, which get that text.
 */
#include "manager/check_identity.h"

#include <fmt/format.h>

#include "manager/report.h"

namespace velto::manager {

CheckReport checksAsService(const ServiceRun& run, const std::string& current,
                            const std::function<CheckReport()>& here) {
#ifdef _WIN32
  constexpr const char* howToRise = "run velto-etl check from an elevated prompt";
#else
  constexpr const char* howToRise = "run it as root (sudo velto-etl check)";
#endif
  std::string account;
  switch (run.outcome) {
    // The braces keep `report` local to this case, since later labels may not jump past its
    // initialization.
    case ServiceRun::Outcome::Ran: {
      auto report = parseJson(run.output);
      if (report) {
        // Failing checks don't matter here: any output that parses is returned, and `here` is
        // never called.
        report->account = fmt::format("{}, the service's account, with the service's environment", run.account);
        return std::move(report).value();
      }
      account = fmt::format("{}, not the service's account {}, whose run gave no report ({})", current, run.account,
                            report.error().message());
      break;
    }
    case ServiceRun::Outcome::NoService:
      account = fmt::format("{}: no service is installed to run them as", current);
      break;
    case ServiceRun::Outcome::NotAllowed:
      // Matching account names still leave the environment different, so the text has to say so.
      if (current == run.account) {
        account = fmt::format("{}, the service's account, but with this session's environment: to check with the "
                              "service's, {}",
                              current, howToRise);
        break;
      }
      account = fmt::format("{}, not the service's account {}: to check as the service, {}", current, run.account,
                            howToRise);
      break;
    case ServiceRun::Outcome::Failed:
      account = fmt::format("{}, not the service's account {}, which could not run them ({})", current, run.account,
                            run.error);
      break;
  }
  CheckReport report = here();
  report.account = std::move(account);
  return report;
}

}  // namespace velto::manager
