// The service dispatcher against the real service manager: each test
// installs velto_service_test_host.exe (built beside this binary) as a
// service, drives it through the manager and reads back what its handler saw.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.h"
#include "scm_support.h"
#include "platform/service_host.h"
#include "platform/win32/sc_handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"
#include "../temp_dir.h"

namespace velto::platform::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::waitForPendingStarts;

constexpr DWORD kUserControl = 200;  // user-defined codes go to the service whatever it accepts

std::wstring wide(const std::string& s) { return win32::toUtf16(s).value(); }

std::wstring hostPath() { return testing::besideThisProgram(L"velto_service_test_host.exe"); }

using win32::ScHandle;

SERVICE_STATUS_PROCESS query(SC_HANDLE svc) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  EXPECT_TRUE(::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
      << ::GetLastError();
  return st;
}

// Polls until the service reaches the state; returns the last status seen.
SERVICE_STATUS_PROCESS waitForState(SC_HANDLE svc, DWORD state, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SERVICE_STATUS_PROCESS st = query(svc);
  while (st.dwCurrentState != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    st = query(svc);
  }
  return st;
}

// One installed instance of the test host, removed again on every way out.
class TestService {
 public:
  TestService(const std::string& name, const std::string& outFile, bool specific, std::uint32_t code,
              bool waitForStop)
      : TestService(name, outFile,
                    (specific ? L"1 " : L"0 ") + std::to_wstring(code) + (waitForStop ? L" 1" : L" 0")) {}

  // The host with its arguments after the output file.
  TestService(const std::string& name, const std::string& outFile, const std::wstring& args)
      : scm_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)), svc_(nullptr) {
    if (!scm_.h) return;
    waitForPendingStarts(scm_.h);
    const std::wstring cmd = L"\"" + hostPath() + L"\" \"" + wide(outFile) + L"\" " + args;
    svc_.h = ::CreateServiceW(scm_.h, wide(name).c_str(), wide(name).c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    createError_ = svc_.h ? 0 : ::GetLastError();
  }
  ~TestService() {
    if (!svc_.h) return;
    SERVICE_STATUS st{};
    if (query(svc_.h).dwCurrentState != SERVICE_STOPPED) {
      ::ControlService(svc_.h, SERVICE_CONTROL_STOP, &st);
      waitForState(svc_.h, SERVICE_STOPPED);
    }
    ::DeleteService(svc_.h);
  }

  SC_HANDLE handle() const { return svc_.h; }
  std::string setupError() const {
    if (!scm_.h) return "OpenSCManager failed";
    if (!svc_.h) return "CreateService: " + win32::windowsErrorText(createError_);
    return {};
  }

 private:
  ScHandle scm_;
  ScHandle svc_;
  DWORD createError_ = 0;
};

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = testing::readAll(path);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The host's whole account: its last line is written after the dispatcher has
// returned, which can be a moment after the manager shows the service stopped.
std::vector<std::string> finalLines(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    auto seen = lines(path);
    const bool done = !seen.empty() && (seen.back().rfind("result ", 0) == 0 || seen.back().rfind("error ", 0) == 0);
    if (done || std::chrono::steady_clock::now() >= deadline) return seen;
    std::this_thread::sleep_for(10ms);
  }
}

std::string uniqueName(const char* what) {
  return std::string("VeltoETL-HostTest-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

TEST(ServiceDispatcher, RunsTheHandlerAsAServiceAndHandsItTheControls) {
  testing::TempDir dir;
  const std::string out = dir.file("seen.txt");
  const std::string name = uniqueName("run");
  TestService service(name, out, true, 0, true);
  ASSERT_EQ(service.setupError(), "");
  SC_HANDLE h = service.handle();

  ASSERT_TRUE(::StartServiceW(h, 0, nullptr)) << win32::windowsErrorText(::GetLastError());
  SERVICE_STATUS_PROCESS st = waitForState(h, SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(st.dwCheckPoint, 0u);
  EXPECT_EQ(st.dwWaitHint, 0u);

  SERVICE_STATUS ctl{};
  ASSERT_TRUE(::ControlService(h, SERVICE_CONTROL_INTERROGATE, &ctl)) << win32::windowsErrorText(::GetLastError());
  EXPECT_EQ(ctl.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(ctl.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_TRUE(::ControlService(h, kUserControl, &ctl)) << win32::windowsErrorText(::GetLastError());
  // Pause is not among the accepted controls: the manager refuses it.
  EXPECT_FALSE(::ControlService(h, SERVICE_CONTROL_PAUSE, &ctl));

  ASSERT_TRUE(::ControlService(h, SERVICE_CONTROL_STOP, &ctl)) << win32::windowsErrorText(::GetLastError());
  st = waitForState(h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);

  // The handler's own account: the manager's interrogation reached it with
  // the running status, and it answered with that status.
  EXPECT_THAT(finalLines(out), ElementsAre("args " + name, "sent 2 0", "sent 4 5", "received 4 4 5", "sent 4 5",
                                          "received 200 4 5", "received 1 4 5", "sent 3 0", "result true 0"));
}

// The log lines of the agent's handler, without their time prefix.
std::vector<std::string> messages(const std::vector<std::string>& seen) {
  std::vector<std::string> out;
  for (const auto& l : seen) out.push_back(l.size() > 20 && l[4] == '/' ? l.substr(20) : l);
  return out;
}

// The handler reports running before its run loop task has started; a stop
// meant for a running run loop waits for its first line.
bool waitForRunLoop(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    for (const auto& m : messages(lines(path))) {
      if (m == "run loop started") return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The agent's handler under the manager: running, then, while its run loop
// takes three seconds to shut down, stop pending with a rising check point
// and the handler's wait hint; then stopped, without an error.
TEST(AgentServiceHandler, ReportsRunningThenStopPendingUntilTheRunLoopHasShutDown) {
  testing::TempDir dir;
  const std::string out = dir.file("agent.log");
  TestService service(uniqueName("agent"), out, L"agent 1 3000");
  ASSERT_EQ(service.setupError(), "");
  SC_HANDLE h = service.handle();

  ASSERT_TRUE(::StartServiceW(h, 0, nullptr)) << win32::windowsErrorText(::GetLastError());
  SERVICE_STATUS_PROCESS st = waitForState(h, SERVICE_RUNNING);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  SERVICE_STATUS ctl{};
  ASSERT_TRUE(::ControlService(h, SERVICE_CONTROL_INTERROGATE, &ctl)) << win32::windowsErrorText(::GetLastError());
  EXPECT_EQ(ctl.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(waitForRunLoop(out));
  ASSERT_TRUE(::ControlService(h, SERVICE_CONTROL_STOP, &ctl)) << win32::windowsErrorText(::GetLastError());

  std::vector<DWORD> checkPoints;
  std::vector<DWORD> waitHints;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  st = query(h);
  while (st.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
    if (st.dwCurrentState == SERVICE_STOP_PENDING) {
      EXPECT_EQ(st.dwControlsAccepted, 0u);
      if (checkPoints.empty() || checkPoints.back() != st.dwCheckPoint) {
        checkPoints.push_back(st.dwCheckPoint);
        waitHints.push_back(st.dwWaitHint);
      }
    }
    std::this_thread::sleep_for(50ms);
    st = query(h);
  }
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_EQ(st.dwServiceSpecificExitCode, 0u);

  RecordProperty("checkPoints", ::testing::PrintToString(checkPoints));
  RecordProperty("waitHints", ::testing::PrintToString(waitHints));
  // Three seconds of shutdown, one report a second.
  ASSERT_GE(checkPoints.size(), 2u) << ::testing::PrintToString(checkPoints);
  for (size_t i = 1; i < checkPoints.size(); ++i) EXPECT_GT(checkPoints[i], checkPoints[i - 1]);
  EXPECT_GE(checkPoints.front(), 1u);
  EXPECT_EQ(waitHints.front(), static_cast<DWORD>(std::chrono::milliseconds(serviceStopWaitHint).count()));

  const auto seen = messages(finalLines(out));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().rfind("Service starting... (Version: ", 0), 0u) << seen.front();
  const std::vector<std::string> rest(seen.begin() + 1, seen.end());
  EXPECT_THAT(rest, ElementsAre("Service is running", "run loop started", "Service stopping...",
                                "run loop shut down", "Service stopped", "result true 0"));
}

TEST(AgentServiceHandler, BadConfigurationStopsWithServiceSpecificOne) {
  testing::TempDir dir;
  const std::string out = dir.file("agent.log");
  TestService service(uniqueName("agentcfg"), out, L"agent 0");
  ASSERT_EQ(service.setupError(), "");
  SC_HANDLE h = service.handle();
  // Wine's manager may answer a service that stops at once with 1053 (see
  // ServiceExitCodes); what the handler reported is in its log either way.
  ::StartServiceW(h, 0, nullptr);
  const auto seen = messages(finalLines(out));
  ASSERT_GE(seen.size(), 2u);
  const std::vector<std::string> rest(seen.begin() + 1, seen.end());
  EXPECT_THAT(rest, ElementsAre("Service is running",
                                "Failed to get config: configuration validation failed: driver is required",
                                "result true 1"));
}

struct ExitCase {
  const char* what;
  bool specific;
  std::uint32_t code;
  bool waitForStop;  // else the handler stops on its own, as after a bad configuration
  DWORD win32ExitCode;
  DWORD serviceSpecificExitCode;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.what; }

class ServiceExitCodes : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ServiceExitCodes, ReachTheManager) {
  const ExitCase& c = GetParam();
  testing::TempDir dir;
  const std::string out = dir.file("seen.txt");
  const std::string name = uniqueName(c.what);
  TestService service(name, out, c.specific, c.code, c.waitForStop);
  ASSERT_EQ(service.setupError(), "");
  SC_HANDLE h = service.handle();

  // Wine's service manager looks at the state once after the start: when the
  // service has already passed running by then (it stops on its own at
  // once), the start "times out" and the manager kills the process, which
  // by then has reported stopped and only has its last line left to write.
  bool killedByWine = false;
  if (!::StartServiceW(h, 0, nullptr)) {
    const DWORD err = ::GetLastError();
    ASSERT_FALSE(c.waitForStop) << win32::windowsErrorText(err);
    ASSERT_TRUE(err == ERROR_SERVICE_REQUEST_TIMEOUT || err == ERROR_INTERNAL_ERROR) << win32::windowsErrorText(err);
    killedByWine = true;
  }
  if (c.waitForStop) {
    ASSERT_EQ(waitForState(h, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    SERVICE_STATUS ctl{};
    ASSERT_TRUE(::ControlService(h, SERVICE_CONTROL_STOP, &ctl)) << win32::windowsErrorText(::GetLastError());
  }
  const SERVICE_STATUS_PROCESS st = waitForState(h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, c.win32ExitCode);
  EXPECT_EQ(st.dwServiceSpecificExitCode, c.serviceSpecificExitCode);

  std::vector<std::string> expected{"args " + name, "sent 2 0", "sent 4 5"};
  if (c.waitForStop) expected.push_back("received 1 4 5");
  expected.push_back("sent 3 0");
  expected.push_back(std::string("result ") + (c.specific ? "true " : "false ") + std::to_string(c.code));
  if (!killedByWine) {
    EXPECT_EQ(finalLines(out), expected);
  } else {
    auto seen = lines(out);
    if (seen.size() < expected.size()) expected.pop_back();
    EXPECT_EQ(seen, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceExitCodes,
    ::testing::Values(ExitCase{"specific", true, 1, false, ERROR_SERVICE_SPECIFIC_ERROR, 1},
                      ExitCase{"specific0", true, 0, false, 0, 0},
                      ExitCase{"win32", false, ERROR_INVALID_DATA, true, ERROR_INVALID_DATA, 0}),
    [](const auto& p) { return std::string(p.param.what); });

// The manager calls the service's main function and its control handler from
// its own frames: an exception there stops the service with Windows' code for
// it, or refuses that one control, and the process carries on.
TEST(ServiceCallbacks, AnExceptionInServiceMainStopsTheServiceWithItsCode) {
  testing::TempDir dir;
  const std::string out = dir.file("seen.txt");
  TestService service(uniqueName("mainfault"), out, L"fault \"service main\"");
  ASSERT_EQ(service.setupError(), "");
  SC_HANDLE h = service.handle();
  // Stopped at once: Wine's manager may call the start timed out (see
  // ServiceExitCodes).
  ::StartServiceW(h, 0, nullptr);
  const SERVICE_STATUS_PROCESS st = waitForState(h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));
  EXPECT_THAT(messages(finalLines(out)),
              ::testing::Contains("service main: caught an exception: injected fault in service main"));
}

TEST(ServiceCallbacks, AnExceptionInTheControlHandlerRefusesThatControlOnly) {
  testing::TempDir dir;
  const std::string out = dir.file("seen.txt");
  TestService service(uniqueName("ctlfault"), out, L"fault \"service control handler\"");
  ASSERT_EQ(service.setupError(), "");
  SC_HANDLE h = service.handle();
  ASSERT_TRUE(::StartServiceW(h, 0, nullptr)) << win32::windowsErrorText(::GetLastError());
  ASSERT_EQ(waitForState(h, SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  // The handler answers ERROR_CALL_NOT_IMPLEMENTED; Wine's manager does not
  // pass a handler's answer on to the caller, so the handler's account says it.
  SERVICE_STATUS ctl{};
  ::ControlService(h, kUserControl, &ctl);
  ASSERT_TRUE(::ControlService(h, SERVICE_CONTROL_STOP, &ctl)) << win32::windowsErrorText(::GetLastError());
  const SERVICE_STATUS_PROCESS st = waitForState(h, SERVICE_STOPPED);
  ASSERT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  // The failed control never reached the handler; the stop did.
  EXPECT_THAT(messages(finalLines(out)),
              ElementsAre("args " + uniqueName("ctlfault"), "sent 2 0", "sent 4 5",
                          "service control handler: caught an exception: injected fault in service control handler",
                          "received 1 4 5", "sent 3 0", "result false 0"));
}

// In a process of its own: a process gets one call of the dispatcher, and
// Wine answers any later one with "already running".
TEST(ServiceDispatcher, FailsWithTheSystemTextWhenNotStartedByTheManager) {
  // Wine's dispatcher waits about 10 s for its service manager when that is
  // not running yet; opening the manager first starts it.
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  ASSERT_NE(scm.h, nullptr);
  waitForPendingStarts(scm.h);

  testing::TempDir dir;
  const std::string out = dir.file("seen.txt");
  // A handler that stops on its own: should it be handed a start after all,
  // the run ends at once and the checks below say so.
  std::wstring cmd = L"\"" + hostPath() + L"\" \"" + wide(out) + L"\" 1 0 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << win32::windowsErrorText(::GetLastError());
  ::CloseHandle(pi.hThread);
  const DWORD waited = ::WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 99);
  ::CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);

  EXPECT_EQ(code, 1u);
  EXPECT_THAT(lines(out), ElementsAre("error " + win32::windowsErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)));
}

}  // namespace
}  // namespace velto::platform::service
