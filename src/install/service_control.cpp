/*
 * Drives a named service through the platform's service manager by reading its state, sending a
 * start or stop where that state calls for one, and polling until the wanted state shows. Each
 * public function that takes a service name opens its own connection for the length of the call,
 * so nothing is shared between calls. The state read first decides whether a request is sent at
 * all, and waitForServiceState then turns an accepted request into a finished one. A state query
 * that fails ends the operation at once, except after a refused start, where it leaves the start's
 * own error to be returned.
 */
#include "install/service_control.h"

#include <memory>
#include <thread>
#include <utility>

#include "core/log.h"

namespace velto::install {
namespace {

namespace svc = platform::service;

// A connection to the manager and one service opened through it. The
// service is released first, then the manager, on every way out.
struct OpenedService {
  std::unique_ptr<svc::ServiceManager> manager;
  std::unique_ptr<svc::ServiceHandle> service;

  OpenedService() = default;
  OpenedService(const OpenedService&) = delete;
  OpenedService& operator=(const OpenedService&) = delete;
  ~OpenedService() {
    service.reset();
    manager.reset();
  }
};

// Fills out only after both steps have succeeded, so a failed call leaves it empty and drops the
// connection it made. A connect function in opts takes the place of the system's manager, and
// access is then not used.
Error openService(const std::string& name, const ServiceControlOptions& opts, OpenedService& out,
                  svc::Access access = svc::Access::Control) {
  auto manager = opts.connect ? opts.connect() : svc::connectServiceManager(access);
  if (!manager) return Error::wrap("could not connect to service manager", manager.error());
  auto service = (*manager)->openService(name);
  if (!service) return Error::wrap("could not open service", service.error());
  out.manager = std::move(*manager);
  out.service = std::move(*service);
  return {};
}

Error queryFailed(const Error& e) { return Error::wrap("could not query service status", e); }

// A start request the manager answered with an error. A manager that gave
// up waiting for a slow process to connect (Windows' request timeout) may
// still see it come up: then the wait for it decides.
bool startingAnyway(svc::ServiceHandle& service, const std::string& name, const Error& e) {
  // One reading decides. If it fails too, the answer is no, and the caller reports the error of
  // the start request.
  auto state = service.queryState();
  if (!state || (*state != svc::StateStartPending && *state != svc::StateRunning)) return false;
  log::printf("Service {} is starting although its start was answered with: {}", name, e);
  return true;
}

}  // namespace

Error waitForServiceState(svc::ServiceHandle& service, std::uint32_t desiredState, Clock::duration timeout,
                          const ServiceControlOptions& opts) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The limit is checked before each query, so a zero timeout fails without asking the service.
    // With a limit of 1 s and an interval of 300 ms, the queries fall at about 0, 300, 600 and 900
    // ms, and the wait gives up at about 1200 ms.
    if (Clock::now() >= deadline) return Error::make("service did not reach desired state within timeout");
    auto state = service.queryState();
    if (!state) return queryFailed(state.error());
    if (*state == desiredState) return {};
    std::this_thread::sleep_for(opts.statePollInterval);
  }
}

Error stopWindowsService(const std::string& serviceName, Clock::duration timeout, const ServiceControlOptions& opts) {
  OpenedService s;
  if (Error e = openService(serviceName, opts, s)) return e;
  auto state = s.service->queryState();
  if (!state) return queryFailed(state.error());
  switch (*state) {
    case svc::StateStopped:
      log::printf("Service {} is already stopped", serviceName);
      return {};
    case svc::StateStopPending:
      log::printf("Service {} is already stopping, waiting...", serviceName);
      // No second stop command goes to a service that is already stopping; only the wait is left.
      return waitForServiceState(*s.service, svc::StateStopped, timeout, opts);
    // Running, but also start-pending and every other state not named above: each gets the stop
    // command.
    default:
      log::printf("Sending stop command to service {}", serviceName);
      if (Error e = s.service->stop()) return Error::wrap("could not send stop command", e);
      return waitForServiceState(*s.service, svc::StateStopped, timeout, opts);
  }
}

Error startWindowsService(const std::string& serviceName, Clock::duration timeout, const ServiceControlOptions& opts) {
  OpenedService s;
  if (Error e = openService(serviceName, opts, s)) return e;
  auto state = s.service->queryState();
  if (!state) return queryFailed(state.error());
  switch (*state) {
    case svc::StateRunning:
      log::printf("Service {} is already running", serviceName);
      return {};
    case svc::StateStartPending:
      log::printf("Service {} is already starting, waiting...", serviceName);
      return waitForServiceState(*s.service, svc::StateRunning, timeout, opts);
    case svc::StateStopPending: {
      log::printf("Service {} is still stopping, waiting for it to stop before starting it...", serviceName);
      // This wait and the one for running each get the full timeout, so a limit of 30 s can block
      // for about 60 s. If the service does not stop in time, no start is sent.
      if (Error e = waitForServiceState(*s.service, svc::StateStopped, timeout, opts)) return e;
      log::printf("Starting service {}", serviceName);
      if (Error e = s.service->start(); e && !startingAnyway(*s.service, serviceName, e)) {
        return Error::wrap("could not start service", e);
      }
      return waitForServiceState(*s.service, svc::StateRunning, timeout, opts);
    }
    default:
      log::printf("Starting service {}", serviceName);
      // An error counts only when the service is not coming up either; otherwise control goes on
      // to the wait below, which settles the result.
      if (Error e = s.service->start(); e && !startingAnyway(*s.service, serviceName, e)) {
        return Error::wrap("could not start service", e);
      }
      return waitForServiceState(*s.service, svc::StateRunning, timeout, opts);
  }
}

Result<std::uint32_t> queryServiceState(const std::string& serviceName, const ServiceControlOptions& opts) {
  OpenedService s;
  if (Error e = openService(serviceName, opts, s, svc::Access::Query)) return e;
  auto state = s.service->queryState();
  if (!state) return queryFailed(state.error());
  // A single reading without any wait, so a pending state is returned as it stands.
  return *state;
}

Error verifyServiceHealth(const std::string& serviceName, Clock::duration timeout, const ServiceControlOptions& opts) {
  // Taken before connecting: the time spent reaching the manager counts.
  const auto deadline = Clock::now() + timeout;
  OpenedService s;
  if (Error e = openService(serviceName, opts, s)) return e;
  // When opening the service has used up the limit, the loop is not entered and the check times
  // out without a query.
  while (Clock::now() < deadline) {
    auto state = s.service->queryState();
    if (!state) return queryFailed(state.error());
    switch (*state) {
      case svc::StateStopped:
      case svc::StateStopPending:
        // Waiting on would not help here: nothing in this function starts the service, so the
        // caller learns of the failure before the limit has passed.
        return errorf("service is not running (state: {})", *state);
      case svc::StateRunning:
        log::printf("Service {} is healthy (running)", serviceName);
        return {};
      default:
        // Start-pending lands here and is asked again after the health interval.
        std::this_thread::sleep_for(opts.healthPollInterval);
    }
  }
  return Error::make("service health check timed out");
}

}  // namespace velto::install
