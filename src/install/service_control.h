// Driving the installed service from outside it: stop and wait, start and
// wait, and a health check. The algorithms (states, polls, limits, messages)
// live here once; the service manager itself (Windows SCM, systemd over
// D-Bus) is reached through the platform layer.
#pragma once

#include <cstdint>
#include <string>

#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/service_manager.h"

namespace velto::install {

struct ServiceControlOptions {
  Clock::duration statePollInterval = serviceStatePollInterval;
  Clock::duration healthPollInterval = serviceHealthPollInterval;
  // Reaches the service manager; empty: the system's own
  // (platform::service::connectServiceManager).
  platform::service::ConnectFunc connect;
};

// Brings the service to stopped; succeeds when it was stopped already.
Error stopWindowsService(const std::string& serviceName, Clock::duration timeout,
                         const ServiceControlOptions& opts = {});
// Brings the service to running; succeeds when it ran already. A service
// still stopping is waited for first (the manager refuses to start it
// before it has stopped); each wait has the limit.
Error startWindowsService(const std::string& serviceName, Clock::duration timeout,
                          const ServiceControlOptions& opts = {});
// The service's current state, read with query rights only. A service that
// is not installed fails with ErrorKind::NotFound in the cause.
Result<std::uint32_t> queryServiceState(const std::string& serviceName, const ServiceControlOptions& opts = {});
// Polls the opened service until it reports desiredState (a
// platform::service::State* value); fails when the limit has passed.
Error waitForServiceState(platform::service::ServiceHandle& service, std::uint32_t desiredState,
                          Clock::duration timeout, const ServiceControlOptions& opts = {});
// Succeeds as soon as the service reports running; fails at once when it is
// stopped or stopping, and after the limit otherwise.
Error verifyServiceHealth(const std::string& serviceName, Clock::duration timeout,
                          const ServiceControlOptions& opts = {});

}  // namespace velto::install
