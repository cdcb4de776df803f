// The service handler: reports the service's states, runs the gateway run
// loop as a task of its own and turns stop and shutdown requests into its
// cancellation.
#pragma once

#include <chrono>
#include <functional>

#include "config/config.h"
#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/service_host.h"

namespace velto {

struct ServiceOptions {
  // Reads the configuration (GetConfig in the product).
  std::function<Result<Config>()> getConfig;
  // The run loop.
  std::function<Error(const Context&, const Config&)> start;
  // A failed run loop is started again after this pause, doubled after each
  // failure up to the maximum, until a stop request comes.
  Clock::duration restartDelay = std::chrono::seconds(5);
  Clock::duration maxRestartDelay = std::chrono::minutes(5);
  // On a stop request the handler waits up to stopWaitLimit for the run loop
  // task to end, reporting stop pending again every stopCheckInterval.
  Clock::duration stopWaitLimit = serviceStopWaitLimit;
  Clock::duration stopCheckInterval = serviceStopCheckInterval;
  // Called when the run loop task has ended. A task that outlived the
  // handler's wait ends with the process; whoever outlives the handler (a
  // test) may wait for it here.
  std::function<void()> runLoopEnded;
};

// Handles one service run on the given channel and returns the exit result.
platform::service::ExitResult Execute(platform::service::Channel& channel, const ServiceOptions& opts);

// Runs the service under the platform's service manager until it has ended.
// Returns the exit status for the process.
int runService(const ServiceOptions& opts);

// The service name: the configured one, or the default.
std::string getConfiguredServiceName();

}  // namespace velto
