// The performer started as a unit of systemd's, against a stand-in of
// systemd's manager on a private bus.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../env_guard.h"
#include "../temp_dir.h"
#include "install/posix/private_bus.h"
#include "platform/process.h"

namespace velto::platform {
namespace {

using testing::readAll;
using testing::TempDir;

constexpr const char* kUnit = "velto-etl-update@job-1.service";

// Sets up the conditions for startDetached to go through systemd: the system bus address points at
// a private bus, INVOCATION_ID is set as systemd would do, and the options name a unit. Each test
// then decides what stands behind the bus. Members are destroyed in reverse order, so the log
// output goes before the folder it lies in.
class UnitStart : public ::testing::Test {
 protected:
  UnitStart() {
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    env.set("INVOCATION_ID", "0123456789abcdef");
    auto o = ChildOutput::create(dir.file("update-job-1.log"));
    EXPECT_TRUE(o);
    out = std::move(o).value();
    opts.systemdUnit = kUnit;
  }
  // Run directly, /bin/false would end with status 1. A test that gets another pid and status from
  // the handle therefore knows that they came from the unit.
  Result<std::unique_ptr<ProcessHandle>> start() { return startDetached("/bin/false", {"--perform-update", "x"}, out, opts); }

  testing::EnvGuard env;
  testing::PrivateBus bus;
  TempDir dir;
  ChildOutput out;
  DetachedOptions opts;
};

TEST_F(UnitStart, UnderSystemdThePerformerIsAUnitOfItsOwn) {
  testing::FakeSystemd systemd(bus);
  testing::FakeSystemd::Unit u;
  u.execMainPid = 111;  // an earlier run's
  u.pidAfterStart = 4321;
  // The states reported after the start, in order. The handle's wait has to pass over "active" and
  // end at "inactive", where it returns the status set below.
  u.afterStart = {"active", "inactive"};
  u.execMainStatus = 3;
  std::vector<std::string> files;  // the folder's when systemd runs the unit
  // The folder is listed at the moment of the start, since a file made for systemd and removed
  // again would not show up afterwards.
  u.onStart = [&] {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
  };
  systemd.setUnit(kUnit, u);
  ASSERT_TRUE(underSystemd());
  auto h = start();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->pid(), 4321u);
  // Nothing for systemd to read beside the performer's log, which the
  // performer opens itself.
  EXPECT_EQ(files, std::vector<std::string>{"update-job-1.log"});
  const auto calls = systemd.calls();
  // Guards the indexing below. The call between LoadUnit and StartUnit is left unchecked.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::string("LoadUnit ") + kUnit);
  EXPECT_EQ(calls[2], std::string("StartUnit ") + kUnit + " replace");
  // Watched until the unit is inactive; its main process's status.
  EXPECT_EQ((*h)->wait(), 3);
}

TEST_F(UnitStart, FailuresOfTheStart) {
  struct Case {
    const char* name;
    bool withSystemd;
    // Also null in the case without systemd, where it is not looked at.
    std::function<void(testing::FakeSystemd::Unit&)> unit;  // nullptr: not installed
    std::string error;  // its beginning
  };
  const Case cases[] = {
      {"the template is not installed", true, nullptr, std::string("Unit ") + kUnit + " not found."},
      {"polkit refuses",
       true,
       [](testing::FakeSystemd::Unit& u) {
         u.failName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
         // The error shown to the caller has to begin with this text, not with the D-Bus error
         // name above.
         u.failMessage = "Interactive authentication required.";
       },
       "Interactive authentication required."},
      {"the unit fails before its program runs", true, [](testing::FakeSystemd::Unit& u) { u.afterStart = {"failed"}; },
       std::string("unit ") + kUnit + " failed to start"},
      {"no systemd on the bus", false, nullptr, "The name org.freedesktop.systemd1 was not provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and destroyed at the end of the pass, so no unit carries over and
    // the last case finds nobody owning systemd's name on the bus.
    std::unique_ptr<testing::FakeSystemd> systemd;
    if (c.withSystemd) {
      systemd = std::make_unique<testing::FakeSystemd>(bus);
      if (c.unit) {
        testing::FakeSystemd::Unit u;
        c.unit(u);
        systemd->setUnit(kUnit, u);
      }
    }
    auto h = start();
    ASSERT_FALSE(h);
    // Only the beginning is compared, cut to the length of the expected text, because what follows
    // may be more detail.
    EXPECT_EQ(h.error().message().substr(0, c.error.size()), c.error) << h.error().message();
  }
}

TEST_F(UnitStart, ThePerformerFindsTheAgentAsTheServicesMainProcess) {
  testing::FakeSystemd systemd(bus);
  testing::FakeSystemd::Unit service;
  service.active = {"active"};
  service.execMainPid = 4242;
  systemd.setUnit("VeltoETL-Shop.service", service);
  auto pid = unitMainProcess("VeltoETL-Shop.service");
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(*pid, 4242u);
  // A unit systemd has no file for has no main process.
  auto missing = unitMainProcess("velto-etl-missing.service");
  ASSERT_TRUE(missing) << missing.error().message();
  // This is a success with the value 0, not an error, so a caller has to test for 0 before using
  // it as a pid.
  EXPECT_EQ(*missing, 0u);
}

// In a child process: its standard output and error are what changes.
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers, so the child does not write
  // out text or run cleanup it inherited from the test process.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which cannot be confused with the 0 that the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PerformerLog, AppendsThroughNoLink) {
  TempDir dir;
  const std::string log = dir.file("update-job-1.log");
  testing::writeAll(log, "created by the agent\n");
  EXPECT_EQ(inChild([&] {
              // A returned Error converts to true when something failed, so exit status 1 means
              // the log could not be opened.
              if (appendOutputTo(log)) return 1;
              std::fputs("to stdout\n", stdout);
              // Output to a file is buffered and _exit would discard it. Flushing here also puts
              // this line ahead of the one on stderr, which is unbuffered.
              std::fflush(stdout);
              std::fputs("to stderr\n", stderr);
              return 0;
            }),
            0);
  // The agent's line is still first, so the log was appended to and not truncated.
  EXPECT_EQ(readAll(log), "created by the agent\nto stdout\nto stderr\n");

  // A link planted in its place: the file it names is left alone and the
  // output stays where it was.
  const std::string target = dir.file("root-only");
  testing::writeAll(target, "root's\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string planted = dir.file("update-job-2.log");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  EXPECT_EQ(inChild([&] {
              Error e = appendOutputTo(planted);
              std::fputs("after\n", stdout);
              return e && e.message() == planted + " is a symbolic link: not followed" ? 0 : 1;
            }),
            0);
  EXPECT_EQ(readAll(target), "root's\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is compared as well, since a chmod through the link would change the target without
  // touching its content.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UnitStart, OutsideSystemdTheSameRequestStartsASession) {
  // Undoes the fixture's setting. The options still name the unit, but without the variable the
  // program is started directly, and its echo reaches the log through the descriptor passed in.
  env.unset("INVOCATION_ID");
  auto h = startDetached("/bin/sh", {"-c", "echo alone"}, out, opts);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->wait(), 0);
  EXPECT_EQ(readAll(dir.file("update-job-1.log")), "alone\n");
}

}  // namespace
}  // namespace velto::platform
