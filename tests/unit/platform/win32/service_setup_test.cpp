// Installing a service and locking down files against the real service
// manager and file system (under Wine in CI).
#include "platform/win32/service_setup.h"

#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "scm_support.h"
#include "../temp_dir.h"

namespace velto::platform::win32 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::string uniqueName(const char* what) {
  return fmt::format("VeltoETL-{}-{}-{}", what, ::GetCurrentProcessId(), ::GetTickCount());
}

ServiceSetup agentSetup(const std::string& name) {
  ServiceSetup s;
  s.name = name;
  s.displayName = "Velto ETL Gateway (test)";
  s.description = "Runs the cloud's data extraction jobs against the local database.";
  s.commandLine = R"("C:\Program Files\VeltoETL\velto-etl-service.exe")";
  s.restartDelays = {10s, 10s, 60s};
  s.resetPeriod = 86400s;
  return s;
}

// The service's access list in SDDL.
std::string serviceAccess(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  const std::wstring wname(name.begin(), name.end());
  SC_HANDLE svc = ::OpenServiceW(scm, wname.c_str(), READ_CONTROL);
  std::vector<BYTE> buf(4096);
  DWORD needed = 0;
  std::string out;
  if (svc && ::QueryServiceObjectSecurity(svc, DACL_SECURITY_INFORMATION, buf.data(), 4096, &needed)) {
    LPWSTR text = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(buf.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
      out = std::string(text, text + ::lstrlenW(text));
      ::LocalFree(text);
    }
  }
  if (svc) ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return out;
}

// Wine's version, nothing on Windows.
const char* wineVersion() {
  using Fn = const char*(CDECL*)();
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version"))) : nullptr;
  return fn ? fn() : nullptr;
}

// Whether the file system keeps the access lists set on files: Wine (8)
// takes them only as far as Unix permissions go.
bool keepsAccessLists(const std::string& file) {
  if (restrictFileAccess(file)) return false;
  auto access = readFileAccess(file);
  return access && access->isProtected;
}

// Removes the service on every way out of a test.
struct Removed {
  std::string name;
  ~Removed() { (void)removeService(name); }
};

TEST(ServiceSetup, CreatesConfiguresAndRemoves) {
  {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    testing::waitForPendingStarts(scm);
    ::CloseServiceHandle(scm);
  }
  const std::string name = uniqueName("Setup");
  Removed guard{name};
  const ServiceSetup want = agentSetup(name);

  auto created = installService(want);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(*created);
  auto got = queryServiceSetup(name);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->commandLine, want.commandLine);
  EXPECT_EQ(got->displayName, want.displayName);
  EXPECT_EQ(got->description, want.description);
  EXPECT_TRUE(got->automaticStart);
  EXPECT_EQ(got->account, "");  // LocalSystem
  // Wine (8) takes the recovery settings and keeps none of them.
  const bool keepsRecovery = wineVersion() == nullptr;
  if (keepsRecovery) {
    EXPECT_THAT(got->restartDelays, ElementsAre(10000ms, 10000ms, 60000ms));
    EXPECT_EQ(got->resetPeriod, 86400s);
    EXPECT_TRUE(got->actionsOnErrorStop);
  }

  // Its state, as the manager's status reads it without control rights.
  auto scm = service::connectServiceManager(service::Access::Query);
  ASSERT_TRUE(scm.ok()) << scm.error().message();
  auto svc = (*scm)->openService(name);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  EXPECT_EQ((*svc)->queryState().value(), service::StateStopped);
  svc->reset();
  EXPECT_TRUE((*scm)->openService(name + "-missing").error().is(ErrorKind::NotFound));

  // Installing again changes the service in place.
  ServiceSetup changed = want;
  changed.commandLine = R"("D:\Velto\velto-etl-service.exe")";
  changed.account = R"(NT AUTHORITY\NetworkService)";
  changed.restartDelays = {5s};
  changed.controllers = {SidNetworkService};
  created = installService(changed);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_FALSE(*created);
  got = queryServiceSetup(name);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->commandLine, changed.commandLine);
  EXPECT_EQ(got->account, changed.account);
  // The account may start and stop its own service (RP: start, WP: stop);
  // Wine keeps no permissions of services either.
  if (keepsRecovery) {
    EXPECT_THAT(got->restartDelays, ElementsAre(5000ms));
    const std::string sddl = serviceAccess(name);
    const std::size_t ns = sddl.find(";;;NS)");
    ASSERT_NE(ns, std::string::npos) << sddl;
    const std::string entry = sddl.substr(sddl.rfind('(', ns), ns - sddl.rfind('(', ns));
    EXPECT_THAT(entry, ::testing::HasSubstr("RP")) << sddl;
    EXPECT_THAT(entry, ::testing::HasSubstr("WP")) << sddl;
  }

  // And back to LocalSystem.
  created = installService(want);
  ASSERT_TRUE(created.ok()) << created.error().message();
  got = queryServiceSetup(name);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->account, "");

  auto removed = removeService(name);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(queryServiceSetup(name).error().is(ErrorKind::NotFound));
  removed = removeService(name);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(*removed);
}

TEST(ServiceSetup, CommandRunsProgram) {
  const std::string program = "C:\\Účetnictví\\Velto ETL\\velto-etl-service.exe";
  const struct {
    const char* name;
    std::string commandLine;
    bool runs;
  } cases[] = {
      {"quoted", "\"" + program + "\"", true},
      {"quoted, with arguments", "\"" + program + "\" --flag", true},
      {"unquoted, blanks and all", program, true},
      {"unquoted, with an argument", program + " 0 40000", true},
      {"leading blanks", "  \"" + program + "\"", true},
      {"other letter case, accented letters too", "\"C:\\ÚČETNICTVÍ\\velto etl\\VELTO-ETL-SERVICE.EXE\"", true},
      {"another folder", "\"C:\\Velto ETL\\velto-etl-service.exe\"", false},
      {"a longer name that starts the same", "\"" + program + ".old\"", false},
      {"unquoted, a longer name", program + "x", false},
      {"the program as an argument of another", "\"C:\\other.exe\" \"" + program + "\"", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commandRunsProgram(c.commandLine, program), c.runs);
  }
}

TEST(ServiceSetup, FindsTheServicesOfAProgram) {
  const std::string program = "C:\\Příliš žluťoučký\\" + uniqueName("program") + "\\velto-etl-service.exe";
  const std::string first = uniqueName("first"), second = uniqueName("second"), other = uniqueName("other");
  Removed r1{first}, r2{second}, r3{other};
  for (const auto& [name, command] : {std::pair{first, "\"" + program + "\""}, std::pair{second, program},
                                      std::pair{other, std::string("\"C:\\elsewhere\\velto-etl-service.exe\"")}}) {
    ServiceSetup s = agentSetup(name);
    s.displayName = name;  // the manager refuses two of one display name
    s.commandLine = command;
    auto created = installService(s);
    ASSERT_TRUE(created.ok()) << name << ": " << created.error().message();
  }
  auto found = servicesRunningProgram(program);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_THAT(*found, ::testing::UnorderedElementsAre(first, second));
}

TEST(ServiceSetup, ConfigFileReadableBySystemAndAdministratorsOnly) {
  testing::TempDir dir;
  const std::string file = dir.file("config.yaml");
  testing::writeAll(file, "token: secret\n");
  EXPECT_TRUE(restrictFileAccess(dir.file("missing.yaml")).is(ErrorKind::NotFound));

  if (!keepsAccessLists(file)) GTEST_SKIP() << "this file system keeps no access lists (Wine)";
  ASSERT_FALSE(restrictFileAccess(file));
  auto access = readFileAccess(file);
  ASSERT_TRUE(access.ok()) << access.error().message();
  EXPECT_TRUE(access->isProtected);
  EXPECT_THAT(access->entries, ElementsAre("(A;;FA;;;SY)", "(A;;FA;;;BA)"));

  // An extra reader, for a service that runs as another account.
  ASSERT_FALSE(restrictFileAccess(file, {SidNetworkService}));
  access = readFileAccess(file);
  ASSERT_TRUE(access.ok());
  EXPECT_THAT(access->entries, ElementsAre("(A;;FA;;;SY)", "(A;;FA;;;BA)", "(A;;FR;;;NS)"));
  // Still readable here (the tests run as an administrator).
  EXPECT_EQ(testing::readAll(file), "token: secret\n");
}

}  // namespace
}  // namespace velto::platform::win32
