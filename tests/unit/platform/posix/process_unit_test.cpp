// The performer started as a unit of systemd's, against a stand-in of
// systemd's manager on a private bus.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "../env_guard.h"
#include "../temp_dir.h"
#include "install/posix/private_bus.h"
#include "platform/process.h"

namespace velto::platform {
namespace {

using testing::readAll;
using testing::TempDir;

constexpr const char* kUnit = "velto-etl-update@job-1.service";

class UnitStart : public ::testing::Test {
 protected:
  UnitStart() {
    env.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    env.set("INVOCATION_ID", "0123456789abcdef");
    auto o = ChildOutput::create(dir.file("update-job-1.log"));
    EXPECT_TRUE(o);
    out = std::move(o).value();
    opts.systemdUnit = kUnit;
    opts.systemdEnvironmentFile = dir.file("update-job-1.env");
  }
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
  u.afterStart = {"active", "inactive"};
  u.execMainStatus = 3;
  std::string environment;  // the unit's environment file when systemd runs it
  u.onStart = [&] { environment = readAll(opts.systemdEnvironmentFile); };
  systemd.setUnit(kUnit, u);
  ASSERT_TRUE(underSystemd());
  auto h = start();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->pid(), 4321u);
  // The agent's own id reaches the performer through the unit's environment
  // file, which is gone once the program runs.
  EXPECT_EQ(environment, "VELTO_UPDATE_PARENT_PID=" + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(testing::exists(opts.systemdEnvironmentFile));
  const auto calls = systemd.calls();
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
    std::function<void(testing::FakeSystemd::Unit&)> unit;  // nullptr: not installed
    std::string error;  // its beginning
  };
  const Case cases[] = {
      {"the template is not installed", true, nullptr, std::string("Unit ") + kUnit + " not found."},
      {"polkit refuses",
       true,
       [](testing::FakeSystemd::Unit& u) {
         u.failName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
         u.failMessage = "Interactive authentication required.";
       },
       "Interactive authentication required."},
      {"the unit fails before its program runs", true, [](testing::FakeSystemd::Unit& u) { u.afterStart = {"failed"}; },
       std::string("unit ") + kUnit + " failed to start"},
      {"no systemd on the bus", false, nullptr, "The name org.freedesktop.systemd1 was not provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
    EXPECT_EQ(h.error().message().substr(0, c.error.size()), c.error) << h.error().message();
  }
}

TEST_F(UnitStart, OutsideSystemdTheSameRequestStartsASession) {
  env.unset("INVOCATION_ID");
  auto h = startDetached("/bin/sh", {"-c", "echo alone"}, out, opts);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->wait(), 0);
  EXPECT_EQ(readAll(dir.file("update-job-1.log")), "alone\n");
}

}  // namespace
}  // namespace velto::platform
