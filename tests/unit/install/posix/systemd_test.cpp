// Service control over D-Bus, against a stand-in for systemd on a private bus
// (what only a real systemd can show is in the architecture notes).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../log_lines.h"
#include "cloud/devcloud_fixture.h"
#include "install/service_control.h"
#include "platform/service_manager.h"
#include "private_bus.h"

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeSystemd;
using testing::LogLines;
using testing::PrivateBus;
using testing::ScopedEnv;
namespace svc = platform::service;

constexpr const char* kName = "VeltoETL-Gateway";
// The operations are given kName and must add the ".service" suffix themselves.
constexpr const char* kUnit = "VeltoETL-Gateway.service";

// Polling every 5 ms lets the scripted states pass quickly.
ServiceControlOptions quick() {
  ServiceControlOptions o;
  o.statePollInterval = 5ms;
  o.healthPollInterval = 5ms;
  return o;
}

// The states are handed out one per read, the last one repeating; all else keeps the defaults of a
// loaded unit.
FakeSystemd::Unit unit(std::deque<std::string> active) {
  FakeSystemd::Unit u;
  u.active = std::move(active);
  return u;
}

class Systemd : public ::testing::Test {
 protected:
  static PrivateBus& bus() {
    // Started on first use and then shared, so the tests of this program need only one daemon.
    static PrivateBus b;
    return b;
  }
  ScopedEnv address_{"DBUS_SYSTEM_BUS_ADDRESS", bus().address().c_str()};
};

class SystemdManager : public Systemd {
 protected:
  // Destroyed with each test, which also gives up systemd's name on the shared bus.
  FakeSystemd systemd_{bus()};
};

// ActiveState as the four states the algorithms know.
TEST_F(SystemdManager, UnitStatesMapOntoServiceStates) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"active", svc::StateRunning},         {"reloading", svc::StateRunning}, {"activating", svc::StateStartPending},
      {"deactivating", svc::StateStopPending}, {"inactive", svc::StateStopped}, {"failed", svc::StateStopped},
  };
  for (const auto& [active, state] : cases) {
    // Replacing the unit puts the next state in place; the service is then opened afresh for each
    // case.
    systemd_.setUnit(kUnit, unit({active}));
    auto manager = svc::connectServiceManager();
    ASSERT_TRUE(manager.ok()) << manager.error().message();
    auto service = (*manager)->openService(kName);
    ASSERT_TRUE(service.ok()) << service.error().message();
    auto got = (*service)->queryState();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, state) << active;
  }
  // A state outside the mapping is an error that quotes it, not a guess at the nearest one.
  systemd_.setUnit(kUnit, unit({"maintenance"}));
  auto manager = svc::connectServiceManager();
  ASSERT_TRUE(manager.ok());
  auto service = (*manager)->openService(kName);
  ASSERT_TRUE(service.ok());
  EXPECT_EQ((*service)->queryState().error().message(), "unknown unit state \"maintenance\"");
}

TEST_F(SystemdManager, StopAndWait) {
  systemd_.setUnit(kUnit, unit({"active"}));
  const auto before = bus().connections();
  LogLines log;
  Error err = stopWindowsService(kName, 5s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(log.lines(), ElementsAre("Sending stop command to service VeltoETL-Gateway"));
  const std::string active = std::string("Get ") + kUnit + " ActiveState";
  // One state read before the stop finds "active"; the two after it find "deactivating" and
  // "inactive", which ends the wait.
  EXPECT_THAT(systemd_.calls(),
              ElementsAre(std::string("LoadUnit ") + kUnit, std::string("Get ") + kUnit + " LoadState", active,
                          std::string("StopUnit ") + kUnit + " replace", active, active));
  // The operation's own connection is closed again.
  for (int i = 0; i < 200 && bus().connections() != before; ++i) std::this_thread::sleep_for(10ms);
  // The bus notices a closed connection a little later, so the loop above allows it up to 200
  // times 10 ms, about 2 s.
  EXPECT_EQ(bus().connections(), before);
}

TEST_F(SystemdManager, AlreadyStoppedSendsNothing) {
  // "failed" counts as stopped, so there is nothing to stop.
  systemd_.setUnit(kUnit, unit({"failed"}));
  LogLines log;
  ASSERT_TRUE(stopWindowsService(kName, 5s, quick()).ok());
  EXPECT_THAT(log.lines(), ElementsAre("Service VeltoETL-Gateway is already stopped"));
  EXPECT_THAT(systemd_.calls(), ::testing::Not(::testing::Contains(HasSubstr("StopUnit"))));
}

TEST_F(SystemdManager, StartAndWaitThenHealthy) {
  // The start swaps in "activating", "active"; the last state stays, so the health check that
  // follows still reads "active".
  systemd_.setUnit(kUnit, unit({"inactive"}));
  LogLines log;
  Error err = startWindowsService(kName, 5s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  err = verifyServiceHealth(kName, 5s, quick());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(log.lines(), ElementsAre("Starting service VeltoETL-Gateway", "Service VeltoETL-Gateway is healthy (running)"));
  EXPECT_THAT(systemd_.calls(), ::testing::Contains(std::string("StartUnit ") + kUnit + " replace"));
}

TEST_F(SystemdManager, HealthOfAStoppedOrStoppingUnit) {
  // The numbers are Windows service states: 1 is stopped and 3 is stop pending.
  for (const auto& [active, text] : {std::pair{"failed", "service is not running (state: 1)"},
                                     {"deactivating", "service is not running (state: 3)"}}) {
    systemd_.setUnit(kUnit, unit({active}));
    EXPECT_EQ(verifyServiceHealth(kName, 5s, quick()).message(), text);
  }
}

// systemd's refusal reaches the caller in its own words (here what a missing
// polkit grant looks like).
TEST_F(SystemdManager, RefusedJobs) {
  FakeSystemd::Unit u = unit({"inactive"});
  u.failName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
  u.failMessage = "Interactive authentication required.";
  systemd_.setUnit(kUnit, u);
  LogLines log;
  EXPECT_EQ(startWindowsService(kName, 5s, quick()).message(),
            "could not start service: Interactive authentication required.");
  // The unit must look active now, or the stop would find it stopped and send no job to refuse.
  // The failure fields are still set.
  u.active = {"active"};
  systemd_.setUnit(kUnit, u);
  EXPECT_EQ(stopWindowsService(kName, 5s, quick()).message(),
            "could not send stop command: Interactive authentication required.");
}

TEST_F(SystemdManager, MissingUnit) {
  LogLines log;
  // The three operations share one signature, so one loop can cover them.
  for (const auto& op : {stopWindowsService, startWindowsService, verifyServiceHealth}) {
    Error err = op("VeltoETL-Missing", 5s, quick());
    EXPECT_EQ(err.message(), "could not open service: Unit VeltoETL-Missing.service not found.");
  }
  EXPECT_THAT(log.lines(), ElementsAre());
  // No job is asked for.
  for (const auto& call : systemd_.calls()) {
    // LoadUnit succeeds even for an unknown name; the "not-found" load state must end the
    // operation before a job is sent.
    EXPECT_THAT(call, ::testing::Not(::testing::AnyOf(::testing::StartsWith("StartUnit"),
                                                      ::testing::StartsWith("StopUnit"))));
  }
}

// A bus without systemd on it, and no bus at all.
TEST_F(Systemd, NoSystemdAnswering) {
  LogLines log;
  Error err = stopWindowsService(kName, 5s, quick());
  // The daemon itself answers here: nobody owns systemd's name.
  EXPECT_EQ(err.message(), "could not connect to service manager: systemd does not answer on the system bus (" +
                               bus().address() + "): Could not get owner of name 'org.freedesktop.systemd1': no such name");
  EXPECT_THAT(log.lines(), ElementsAre());

  // Overrides the fixture's address for the rest of the test with a socket that does not exist, so
  // the connection itself fails.
  ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velto-bus");
  err = startWindowsService(kName, 5s, quick());
  EXPECT_EQ(err.message(), "could not connect to service manager: cannot reach the system bus "
                           "(unix:path=/nonexistent/velto-bus): no such file or directory");
}

}  // namespace
}  // namespace velto::install
