// The service control algorithms against an in-process service manager whose
// states each case scripts.
#include "install/service_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_service_manager.h"
#include "log_lines.h"

namespace velto::install {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeServiceManager;
using testing::LogLines;
namespace svc = platform::service;

constexpr const char* kName = "VeltoETL-Gateway";
// The tests use these as lower bounds on the gaps between queries. They differ, so a health check
// that polled every 5ms would fail its 20ms bound.
constexpr auto kStatePoll = 5ms;
constexpr auto kHealthPoll = 20ms;

ServiceControlOptions options(FakeServiceManager& m) {
  ServiceControlOptions o;
  o.statePollInterval = kStatePoll;
  o.healthPollInterval = kHealthPoll;
  o.connect = m.connect();
  return o;
}

using Op = std::function<Error(const std::string&, Clock::duration, const ServiceControlOptions&)>;

// One row of the tables below: service goes into a new fake, op runs against it with limit, and
// error text, log lines and manager calls must match exactly and in order.
struct Case {
  const char* what;
  Op op;
  FakeServiceManager::Service service;
  Clock::duration limit;
  std::string error;  // empty: success
  std::vector<std::string> log;
  // Between "open" and "close service".
  std::vector<std::string> calls;
};

// googletest finds this through the argument's namespace and prints the case name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

const Op kStop = [](const std::string& n, Clock::duration t, const ServiceControlOptions& o) {
  return stopWindowsService(n, t, o);
};
const Op kStart = [](const std::string& n, Clock::duration t, const ServiceControlOptions& o) {
  return startWindowsService(n, t, o);
};
const Op kHealth = [](const std::string& n, Clock::duration t, const ServiceControlOptions& o) {
  return verifyServiceHealth(n, t, o);
};

// A query takes the next state from the list and the last one stays, which the cases that never
// settle rely on. An accepted stop or start replaces the list with afterStop or afterStart. The
// numbers are the Windows service states: 1 stopped, 2 start pending, 3 stop pending, 4 running, 7
// paused. By default a stop lands in 1 and a start in 4 straight away.
FakeServiceManager::Service script(std::deque<std::uint32_t> states, std::deque<std::uint32_t> afterStop = {1},
                                   std::deque<std::uint32_t> afterStart = {4}) {
  FakeServiceManager::Service s;
  s.states = std::move(states);
  s.afterStop = std::move(afterStop);
  s.afterStart = std::move(afterStart);
  return s;
}

// The start is answered with an error and yet the service moves on through 2 to 4. The code under
// test has to query again after the error: the 2 it finds means that the start took hold.
FakeServiceManager::Service lateStart() {
  FakeServiceManager::Service s = script({1}, {1}, {2, 4});
  s.lateStartError = Error::make("The service did not respond to the start or control request in a timely fashion.");
  return s;
}

std::vector<std::string> repeat(int n, const std::string& what) { return std::vector<std::string>(n, what); }

// Argument-dependent lookup would search only std for these operands; the operator is found
// because it is declared in this namespace, ahead of its use.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kTimeout = "service did not reach desired state within timeout";

class ServiceControl : public ::testing::TestWithParam<Case> {};

// Runs one row against a fresh fake. The opening and closing calls are added here, so each row
// also proves that both handles are closed, service before manager, whether the operation
// succeeded, was refused or timed out.
TEST_P(ServiceControl, FollowsTheStates) {
  const Case& c = GetParam();
  FakeServiceManager m;
  m.services[kName] = c.service;
  LogLines log;
  Error err = c.op(kName, c.limit, options(m));
  EXPECT_EQ(err.message(), c.error);
  EXPECT_THAT(log.lines(), ElementsAreArray(c.log));
  const std::vector<std::string> expected =
      std::vector<std::string>{"connect", std::string("open ") + kName} + c.calls +
      std::vector<std::string>{"close service", "close manager"};
  EXPECT_THAT(m.calls(), ElementsAreArray(expected));
}

// In RunningStopsAndIsWaitedFor the first query reads 4, the stop swaps in {3, 3, 1}, and three
// more queries read 3, 3 and 1. In StoppedBetweenQueryAndControl the query uses up the 4 of {4,
// 1}, so the control meets a stopped service and its refusal is returned with no further query.
INSTANTIATE_TEST_SUITE_P(
    Stop, ServiceControl,
    ::testing::Values(
        Case{"AlreadyStopped", kStop, script({1}), 1s, "", {"Service VeltoETL-Gateway is already stopped"}, {"query"}},
        // Nothing is sent to a service on its way down; the wait sees it stop.
        Case{"StopPendingThenStopped", kStop, script({3, 3, 1}), 1s, "",
             {"Service VeltoETL-Gateway is already stopping, waiting..."}, repeat(3, "query")},
        Case{"RunningStopsAndIsWaitedFor", kStop, script({4}, {3, 3, 1}), 1s, "",
             {"Sending stop command to service VeltoETL-Gateway"}, {"query", "stop", "query", "query", "query"}},
        Case{"StartPendingIsStoppedToo", kStop, script({2}, {1}), 1s, "",
             {"Sending stop command to service VeltoETL-Gateway"}, {"query", "stop", "query"}},
        Case{"PausedIsStoppedToo", kStop, script({7}, {1}), 1s, "",
             {"Sending stop command to service VeltoETL-Gateway"}, {"query", "stop", "query"}},
        // Any refusal of the control, here a service gone between query and control.
        Case{"StoppedBetweenQueryAndControl", kStop, script({4, 1}), 1s,
             "could not send stop command: The service has not been started.",
             {"Sending stop command to service VeltoETL-Gateway"}, {"query", "stop"}},
        // The limit covers the wait only: the control is sent, nothing queried after it.
        Case{"ZeroLimit", kStop, script({4}, {1}), 0s, kTimeout, {"Sending stop command to service VeltoETL-Gateway"},
             {"query", "stop"}},
        Case{"StopPendingWithZeroLimit", kStop, script({3, 1}), 0s, kTimeout,
             {"Service VeltoETL-Gateway is already stopping, waiting..."}, {"query"}}),
    [](const auto& p) { return std::string(p.param.what); });

// In StopPendingIsWaitedForThenStarted three queries read 3, 3 and 1; the 1 ends the wait and lets
// the start go out, then 2 and 4 are read. A start answered with an error is followed by a query:
// PausedIsRefused reads 7 there and returns the refusal, while lateStart reads 2, logs the answer
// and waits on until 4.
INSTANTIATE_TEST_SUITE_P(
    Start, ServiceControl,
    ::testing::Values(
        Case{"AlreadyRunning", kStart, script({4}), 1s, "", {"Service VeltoETL-Gateway is already running"}, {"query"}},
        Case{"StartPendingThenRunning", kStart, script({2, 2, 4}), 1s, "",
             {"Service VeltoETL-Gateway is already starting, waiting..."}, repeat(3, "query")},
        Case{"StoppedStartsAndIsWaitedFor", kStart, script({1}, {1}, {2, 2, 4}), 1s, "",
             {"Starting service VeltoETL-Gateway"}, {"query", "start", "query", "query", "query"}},
        // The manager refuses to start a service that is still stopping:
        // its stop is waited for first.
        Case{"StopPendingIsWaitedForThenStarted", kStart, script({3, 3, 1}, {1}, {2, 4}), 1s, "",
             {"Service VeltoETL-Gateway is still stopping, waiting for it to stop before starting it...",
              "Starting service VeltoETL-Gateway"},
             {"query", "query", "query", "start", "query", "query"}},
        Case{"StopPendingThatNeverStops", kStart, script({3}), 0s, kTimeout,
             {"Service VeltoETL-Gateway is still stopping, waiting for it to stop before starting it..."}, {"query"}},
        Case{"PausedIsRefused", kStart, script({7}), 1s,
             "could not start service: An instance of the service is already running.",
             {"Starting service VeltoETL-Gateway"}, {"query", "start", "query"}},
        // The manager gave up waiting for a slow process that then comes up.
        Case{"AnsweredWithATimeoutButComingUp", kStart, lateStart(), 1s, "",
             {"Starting service VeltoETL-Gateway",
              "Service VeltoETL-Gateway is starting although its start was answered with: The service did not "
              "respond to the start or control request in a timely fashion."},
             {"query", "start", "query", "query"}},
        Case{"ZeroLimit", kStart, script({1}), 0s, kTimeout, {"Starting service VeltoETL-Gateway"}, {"query", "start"}}),
    [](const auto& p) { return std::string(p.param.what); });

// A health check tests its limit before it queries, so ZeroLimit makes no query even though the
// service runs, where stop and start with 0s still query once. Here 1 and 3 end the check with an
// error, while 2 keeps it polling.
INSTANTIATE_TEST_SUITE_P(
    Health, ServiceControl,
    ::testing::Values(
        Case{"Running", kHealth, script({4}), 1s, "", {"Service VeltoETL-Gateway is healthy (running)"}, {"query"}},
        Case{"StartPendingThenRunning", kHealth, script({2, 2, 4}), 1s, "",
             {"Service VeltoETL-Gateway is healthy (running)"}, repeat(3, "query")},
        // Stopped or stopping fails at the first query, without waiting.
        Case{"Stopped", kHealth, script({1}), 10s, "service is not running (state: 1)", {}, {"query"}},
        Case{"StopPending", kHealth, script({3}), 10s, "service is not running (state: 3)", {}, {"query"}},
        Case{"ZeroLimit", kHealth, script({4}), 0s, "service health check timed out", {}, {}}),
    [](const auto& p) { return std::string(p.param.what); });

// A missing service or an unreachable manager: the error, nothing logged, and
// whatever was opened released again.
TEST(ServiceControlOpening, FailuresAreReportedBeforeAnythingIsLogged) {
  for (const auto& [name, op] : {std::pair{"stop", kStop}, {"start", kStart}, {"health", kHealth}}) {
    SCOPED_TRACE(name);
    {
      // The manager was opened and the service was not, so the manager alone is closed. The
      // NotFound kind must survive the prefix put before the message.
      FakeServiceManager m;
      LogLines log;
      Error err = op("VeltoETL-Missing", 1s, options(m));
      EXPECT_EQ(err.message(), "could not open service: The specified service does not exist as an installed service.");
      EXPECT_TRUE(err.is(ErrorKind::NotFound));
      EXPECT_THAT(log.lines(), ElementsAre());
      EXPECT_THAT(m.calls(), ElementsAre("connect", "open VeltoETL-Missing", "close manager"));
    }
    {
      FakeServiceManager m;
      m.connectError = Error::make("Access is denied.", ErrorKind::PermissionDenied);
      LogLines log;
      EXPECT_EQ(op(kName, 1s, options(m)).message(), "could not connect to service manager: Access is denied.");
      EXPECT_THAT(log.lines(), ElementsAre());
      EXPECT_THAT(m.calls(), ElementsAre("connect"));
    }
    {
      FakeServiceManager m;
      // Indexing creates the service in the fake, so the open succeeds and the failure comes with
      // both handles open; both must be closed.
      m.services[kName].queryError = Error::make("The handle is invalid.");
      LogLines log;
      EXPECT_EQ(op(kName, 1s, options(m)).message(), "could not query service status: The handle is invalid.");
      EXPECT_THAT(m.calls(), ElementsAre("connect", std::string("open ") + kName, "query", "close service",
                                         "close manager"));
    }
  }
}

// The limit runs from the stop control: a service that stays in stop pending
// fails after at least the limit, polled at the state interval.
TEST(ServiceControlStop, ServiceThatDoesNotStopInTime) {
  FakeServiceManager m;
  m.services[kName] = script({4}, {3});
  LogLines log;
  Error err = stopWindowsService(kName, 60ms, options(m));
  // Taken right after the return, so time spent on the checks below cannot make up for a wait that
  // was too short.
  const auto end = Clock::now();
  EXPECT_EQ(err.message(), kTimeout);
  EXPECT_GE(end - m.requestTime(), 60ms);
  const auto times = m.queryTimes();
  ASSERT_GE(times.size(), 2u);  // the first query, then at least one in the wait
  // Starts at 2 because times[0] is the query ahead of the stop control and times[1] may follow
  // the control without delay. Only the lower bound is checked, as a busy machine can stretch a
  // sleep.
  for (std::size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], kStatePoll);
  EXPECT_THAT(log.lines(), ElementsAre("Sending stop command to service VeltoETL-Gateway"));
}

// A service that stops again while it is being started is not running: the
// wait compares for equality and runs out its limit.
TEST(ServiceControlStart, ServiceThatSettlesElsewhereRunsOutTheLimit) {
  FakeServiceManager m;
  // After the start the queries read 2, then 1 for good. The 1 does not end the wait early, so the
  // result is the timeout text after 40ms.
  m.services[kName] = script({1}, {1}, {2, 1});
  LogLines log;
  Error err = startWindowsService(kName, 40ms, options(m));
  EXPECT_EQ(err.message(), kTimeout);
  EXPECT_GE(Clock::now() - m.requestTime(), 40ms);
}

// Paused or starting for good: queried at the health interval until the limit.
TEST(ServiceControlHealth, NeverRunningTimesOut) {
  for (std::uint32_t state : {svc::StatePaused, svc::StateStartPending, svc::StateContinuePending,
                              svc::StatePausePending}) {
    SCOPED_TRACE(state);
    FakeServiceManager m;
    // One state that never changes; with 20ms between queries about four fit into 70ms, at 0, 20,
    // 40 and 60.
    m.services[kName] = script({state});
    LogLines log;
    const auto begin = Clock::now();
    Error err = verifyServiceHealth(kName, 70ms, options(m));
    EXPECT_EQ(err.message(), "service health check timed out");
    EXPECT_GE(Clock::now() - begin, 70ms);
    const auto times = m.queryTimes();
    ASSERT_GE(times.size(), 1u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], kHealthPoll);
    EXPECT_THAT(log.lines(), ElementsAre());
  }
}

}  // namespace
}  // namespace velto::install
