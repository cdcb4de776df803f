// Service control through the real service manager (under Wine in CI): each
// test installs velto_install_test_service.exe, built beside this binary, as
// a service that lingers in start pending and stop pending as told.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../log_lines.h"
#include "install/service_control.h"
#include "platform/win32/scm_support.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogLines;

std::wstring wide(const std::string& s) { return platform::win32::toUtf16(s).value(); }
// Reads the thread's last error value, which a later Win32 call may overwrite, so it has to follow
// the failed call directly.
std::string lastError() { return platform::win32::windowsErrorText(::GetLastError()); }

// Leaves connect at its default, which is how these tests reach the real manager.
ServiceControlOptions quick() {
  ServiceControlOptions o;
  o.statePollInterval = 50ms;
  o.healthPollInterval = 50ms;
  return o;
}

std::wstring hostPath() { return testing::besideThisProgram(L"velto_install_test_service.exe"); }

// One installed instance of the test service, stopped and deleted on every
// way out. The test's own handles are independent of the code under test.
class TestService {
 public:
  // A constructor cannot use the ASSERT macros, so a failure is kept in setupError_, and each test
  // using this class asserts that it is empty before going on. The process id in the name keeps
  // test runs side by side from meeting the same service.
  TestService(const char* what, int startDelayMs, int stopDelayMs)
      : name_(std::string("VeltoETL-InstallTest-") + what + "-" + std::to_string(::GetCurrentProcessId())) {
    scm_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm_) {
      setupError_ = "OpenSCManager: " + lastError();
      return;
    }
    testing::waitForPendingStarts(scm_);
    // The quotes keep a path with spaces together. The two numbers arrive in the host as argv[1]
    // and argv[2], its start and stop delays in milliseconds.
    const std::wstring cmd =
        L"\"" + hostPath() + L"\" " + std::to_wstring(startDelayMs) + L" " + std::to_wstring(stopDelayMs);
    // Demand start: the service stays stopped until a test starts it.
    svc_ = ::CreateServiceW(scm_, wide(name_).c_str(), wide(name_).c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr,
                            nullptr, nullptr, nullptr, nullptr);
    if (!svc_) setupError_ = "CreateService: " + lastError();
  }
  // Stops the service before deleting it, because Windows only marks a running service for
  // deletion and keeps it until it has stopped and its handles are closed. The result of the
  // control is not checked: a service already stopping refuses it, and the wait covers that too.
  ~TestService() {
    if (svc_) {
      if (state() != SERVICE_STOPPED) {
        SERVICE_STATUS st{};
        ::ControlService(svc_, SERVICE_CONTROL_STOP, &st);
        waitFor(SERVICE_STOPPED);
      }
      ::DeleteService(svc_);
      ::CloseServiceHandle(svc_);
    }
    if (scm_) ::CloseServiceHandle(scm_);
  }
  // A copy would delete the service and close both handles a second time.
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  const std::string& name() const { return name_; }
  const std::string& setupError() const { return setupError_; }

  // A failed query is recorded as a test failure without ending the test; st starts zeroed, and 0
  // matches none of the SERVICE_ states.
  DWORD state() const {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(svc_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed)) {
      ADD_FAILURE() << "QueryServiceStatusEx: " << lastError();
    }
    return st.dwCurrentState;
  }
  // Returns the last state seen instead of a bool, so that a caller's ASSERT_EQ shows where the
  // service got stuck after 20s. It samples every 20ms and can miss a shorter state; the test that
  // waits for stop pending gives it 3000ms.
  DWORD waitFor(DWORD wanted) const {
    const auto until = std::chrono::steady_clock::now() + 20s;
    DWORD s = state();
    while (s != wanted && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      s = state();
    }
    return s;
  }
  // True means that the manager took the request; the service may still be start pending.
  bool start() const { return ::StartServiceW(svc_, 0, nullptr); }
  bool stop() const {
    SERVICE_STATUS st{};
    return ::ControlService(svc_, SERVICE_CONTROL_STOP, &st);
  }

 private:
  std::string name_;
  std::string setupError_;
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
};

TEST(ServiceControlScm, MissingService) {
  LogLines log;
  for (const auto& op : {stopWindowsService, startWindowsService, verifyServiceHealth}) {
    EXPECT_EQ(op("VeltoETL-NoSuchService", 5s, quick()).message(),
              "could not open service: " + platform::win32::windowsErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  EXPECT_THAT(log.lines(), ElementsAre());
}

// Up through start pending, checked, and down through stop pending.
TEST(ServiceControlScm, StartAndWaitHealthStopAndWait) {
  TestService s("cycle", 1000, 1000);
  ASSERT_EQ(s.setupError(), "");
  const std::string& n = s.name();
  LogLines log;

  // A newly created service is stopped, so this succeeds without sending anything.
  Error err = stopWindowsService(n, 10s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  err = startWindowsService(n, 15s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.state(), static_cast<DWORD>(SERVICE_RUNNING));
  err = verifyServiceHealth(n, 10s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  err = startWindowsService(n, 10s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  err = stopWindowsService(n, 15s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.state(), static_cast<DWORD>(SERVICE_STOPPED));
  err = verifyServiceHealth(n, 10s, quick());

  EXPECT_EQ(err.message(), "service is not running (state: 1)");
  // Six calls, five lines: the failed health check at the end logs none.
  EXPECT_THAT(log.lines(), ElementsAre("Service " + n + " is already stopped", "Starting service " + n,
                                       "Service " + n + " is healthy (running)", "Service " + n + " is already running",
                                       "Sending stop command to service " + n));
}

// Met on its way down: the health check fails at once; a start waits for
// the stop (the manager would refuse it meanwhile) and then starts it; a
// stop sends nothing and waits.
TEST(ServiceControlScm, StopPending) {
  TestService s("stopping", 0, 3000);
  ASSERT_EQ(s.setupError(), "");
  const std::string& n = s.name();
  // Started and stopped through the test's own handle, so these steps add nothing to the expected
  // log.
  ASSERT_TRUE(s.start()) << lastError();
  ASSERT_EQ(s.waitFor(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(s.stop()) << lastError();
  ASSERT_EQ(s.waitFor(SERVICE_STOP_PENDING), static_cast<DWORD>(SERVICE_STOP_PENDING));
  LogLines log;

  EXPECT_EQ(verifyServiceHealth(n, 10s, quick()).message(), "service is not running (state: 3)");
  // Has to sit out what is left of the 3000ms stop before its own start can go through; the start
  // delay is 0.
  Error err = startWindowsService(n, 10s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.state(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(s.stop()) << lastError();
  ASSERT_EQ(s.waitFor(SERVICE_STOP_PENDING), static_cast<DWORD>(SERVICE_STOP_PENDING));
  err = stopWindowsService(n, 15s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(s.state(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_THAT(log.lines(),
              ElementsAre("Service " + n + " is still stopping, waiting for it to stop before starting it...",
                          "Starting service " + n, "Service " + n + " is already stopping, waiting..."));
}

// Limits that run out: a start pending service is not healthy, a slow stop
// is not waited for beyond the limit.
TEST(ServiceControlScm, LimitsRunOut) {
  TestService s("slow", 3000, 3000);
  ASSERT_EQ(s.setupError(), "");
  const std::string& n = s.name();
  LogLines log;
  ASSERT_TRUE(s.start()) << lastError();
  ASSERT_EQ(s.state(), static_cast<DWORD>(SERVICE_START_PENDING));
  // The limits of this call and the next add up to 800ms of the 3000ms start delay, so the service
  // is still start pending when the start call comes, and that call logs a wait instead of a
  // start.
  EXPECT_EQ(verifyServiceHealth(n, 500ms, quick()).message(), "service health check timed out");
  EXPECT_EQ(startWindowsService(n, 300ms, quick()).message(), "service did not reach desired state within timeout");
  ASSERT_EQ(s.waitFor(SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  const auto begin = Clock::now();
  EXPECT_EQ(stopWindowsService(n, 500ms, quick()).message(), "service did not reach desired state within timeout");
  EXPECT_GE(Clock::now() - begin, 500ms);
  // Running out of time does not take the stop back: most of the 3000ms stop delay is still to
  // come.
  EXPECT_EQ(s.state(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_THAT(log.lines(), ElementsAre("Service " + n + " is already starting, waiting...",
                                       "Sending stop command to service " + n));
}

}  // namespace
}  // namespace velto::install
