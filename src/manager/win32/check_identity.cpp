/*
 * Runs velto-etl's checks under the account of the installed agent service, by way of a temporary
 * Windows service, and brings the result back as a file. runAsService looks up the agent's setup,
 * registers a second service with the same account and environment, starts it, waits for it to
 * stop, removes it and reads the JSON it left. The other end is runChecksAsServiceProcess, which
 * writes that file from inside the service before it reports its exit code.
 */
#include "manager/check_identity.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "install/names.h"
#include "manager/report.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/private_files.h"
#include "platform/service_host.h"
#include "platform/system.h"
#include "platform/win32/sc_handle.h"
#include "platform/win32/service_setup.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::manager {
namespace {

namespace win = platform::win32;
using namespace std::chrono_literals;

// Long enough for every check's own limit (30 s each) to pass in turn.
constexpr auto checkServiceLimit = 240s;

// Whether a service can be registered for the account without giving a password. An empty account
// counts as LocalSystem, and letter case is ignored: "nt authority\localservice" matches, ".\bob"
// does not.
bool builtInAccount(const std::string& account) {
  if (account.empty() || _stricmp(account.c_str(), "LocalSystem") == 0) return true;
  for (const char* name : {"NT AUTHORITY\\NetworkService", "NT AUTHORITY\\LocalService", "NT AUTHORITY\\SYSTEM"}) {
    if (_stricmp(account.c_str(), name) == 0) return true;
  }
  return false;
}

std::wstring servicesKey(const std::wstring& name) { return L"SYSTEM\\CurrentControlSet\\Services\\" + name; }

// The service's own environment block (its Environment value), which Windows
// adds to the machine's for it alone: the check's service gets the same.
void copyServiceEnvironment(const std::wstring& from, const std::wstring& to) {
  // Without a buffer the call only reports the size in bytes. When the value is absent, the copy
  // ends here and the new service keeps just the machine's environment.
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, servicesKey(from).c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS ||
      size == 0) {
    return;
  }
  // Bytes to wide characters, with one zeroed character to spare: 48 bytes give 25 characters.
  std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, servicesKey(from).c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, nullptr,
                     block.data(), &size) != ERROR_SUCCESS) {
    return;
  }
  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, servicesKey(to).c_str(), L"Environment", REG_MULTI_SZ, block.data(), size);
}

// Starts the service and waits until it has stopped again.
Error runToTheEnd(const std::wstring& name) {
  win::ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return Error::wrap("OpenSCManager", win::windowsError(::GetLastError()));
  // The stop right is for the time limit below; starting and polling need only the other two.
  win::ScHandle svc(::OpenServiceW(scm.h, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_STOP));
  if (!svc.h) return Error::wrap("OpenService", win::windowsError(::GetLastError()));
  if (!::StartServiceW(svc.h, 0, nullptr)) return Error::wrap("StartService", win::windowsError(::GetLastError()));
  const auto until = std::chrono::steady_clock::now() + checkServiceLimit;
  for (;;) {
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(svc.h, &st)) return Error::wrap("QueryServiceStatus", win::windowsError(::GetLastError()));
    if (st.dwCurrentState == SERVICE_STOPPED) {
      // The code tells whether the service did its work, such as ERROR_WRITE_FAULT when the result
      // could not be written. Checks that found problems do not show here but in the JSON.
      if (st.dwWin32ExitCode != NO_ERROR) {
        return Error::make(fmt::format("it stopped with {}", win::windowsErrorText(st.dwWin32ExitCode)));
      }
      return {};
    }
    if (std::chrono::steady_clock::now() > until) {
      ::ControlService(svc.h, SERVICE_CONTROL_STOP, &st);
      return Error::make(fmt::format("it did not finish within {} s", checkServiceLimit.count()));
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

std::string currentAccount() {
  wchar_t name[257];
  DWORD size = 257;
  // On success the size counts the terminating zero, which is cut off: "bob" comes back as 4, and
  // 3 characters are kept.
  if (::GetUserNameW(name, &size)) return win::fromUtf16(std::wstring_view(name, size ? size - 1 : 0));
  return "this account";
}

// The outcome tells the cases apart: NotAllowed when rights are lacking, Failed with a text for
// other errors, Ran with the JSON in output. With no service found, the outcome stays as
// ServiceRun sets it.
ServiceRun runAsService(const std::vector<std::string>& args) {
  ServiceRun run;
  auto self = platform::executablePath();
  std::string name = GetConfiguredServiceName();
  auto setup = win::queryServiceSetup(name);
  if (!setup && setup.error().is(ErrorKind::NotFound) && self) {
    // A configuration that cannot be read names the default: the service
    // is the one that runs this folder's agent.
    auto found = win::servicesRunningProgram(
        platform::joinPath({platform::dirOf(*self), std::string(install::kServiceExeName)}));
    if (found && !found->empty()) {
      name = found->front();
      setup = win::queryServiceSetup(name);
    }
  }
  if (!setup) {
    if (setup.error().is(ErrorKind::NotFound)) return run;
    run.outcome = setup.error().is(ErrorKind::PermissionDenied) ? ServiceRun::Outcome::NotAllowed
                                                               : ServiceRun::Outcome::Failed;
    run.error = setup.error().message();
    return run;
  }
  // Set before the steps that can fail, so that a failed run still names the account.
  run.account = setup->account.empty() ? "LocalSystem" : setup->account;
  const auto failed = [&](std::string why) {
    run.outcome = ServiceRun::Outcome::Failed;
    run.error = std::move(why);
    return run;
  };
  if (!builtInAccount(setup->account)) {
    return failed("a service of that account needs its password, which only Windows keeps");
  }
  if (!self) return failed(self.error().message());

  // The result comes back through the data folder: only SYSTEM, the
  // administrators and the service's account may write there.
  const std::string result =
      platform::joinPath({platform::dataDirectory(), fmt::format("check-result-{}.json", ::GetCurrentProcessId())});
  // Process ids are reused: a file left by an earlier run under the same id could otherwise be
  // read as this run's result.
  platform::removeFile(result);

  win::ServiceSetup check;
  check.name = name + "-check";
  check.displayName = "Velto ETL Gateway check (" + name + ")";
  check.description = "velto-etl check in the service's account; removed when it has run.";
  check.commandLine = "\"" + *self + "\"";
  for (const auto& a : args) check.commandLine += " " + a;
  check.commandLine += " --service-result \"" + result + "\"";
  check.account = setup->account;
  // Started by hand in runToTheEnd, so a registration left behind by an interrupted run does not
  // start with Windows.
  check.automaticStart = false;
  check.actionsOnErrorStop = false;
  auto made = win::installService(check);
  if (!made) {
    if (made.error().is(ErrorKind::PermissionDenied)) {
      run.outcome = ServiceRun::Outcome::NotAllowed;
      return run;
    }
    return failed(made.error().message());
  }
  auto wname = win::toUtf16(name);
  auto wcheck = win::toUtf16(check.name);
  // Must come before the start, as a process gets its environment when it is created.
  if (wname && wcheck) copyServiceEnvironment(*wname, *wcheck);
  Error ran = wcheck ? runToTheEnd(*wcheck) : wcheck.error();
  // Removed whether or not the run succeeded; a failed removal is reported only if no earlier
  // error would be hidden by it.
  if (auto removed = win::removeService(check.name); !removed && !ran) ran = removed.error();
  auto text = platform::readFile(result);
  platform::removeFile(result);
  // The service's own error comes first: it explains a missing result file better than the read
  // error would.
  if (ran) return failed(fmt::format("the check's service {}: {}", check.name, ran.message()));
  if (!text) return failed(text.error().message());
  run.outcome = ServiceRun::Outcome::Ran;
  run.output = std::move(*text);
  return run;
}

// Runs in the process the service manager starts. It returns 0 only when the dispatcher worked and
// the result was written, whatever the checks found.
int runChecksAsServiceProcess(const std::string& resultPath) {
  namespace svc = platform::service;
  auto done = svc::runDispatcher("velto-etl-check", [&](const std::vector<std::string>&, svc::Channel& channel) {
    // Running is reported before the checks begin, since they can take far longer than the service
    // manager waits for a start.
    channel.send(svc::Status{.state = svc::StateRunning});
    const Error err = platform::writeFileAtomically(resultPath, formatJson(runChecks()));
    return svc::ExitResult{false, err ? static_cast<std::uint32_t>(ERROR_WRITE_FAULT) : 0u};
  });
  return done && done->exitCode == 0 ? 0 : 1;
}

}  // namespace velto::manager
