// The gateway run loop: register, start the job manager, connect to the
// broker, poll and subscribe, then wait for a stop and shut down in order.
#pragma once

#include <functional>
#include <memory>

#include "cloud/api.h"
#include "config/config.h"
#include "core/constants.h"
#include "core/context.h"
#include "core/error.h"
#include "intake/mqtt_client.h"
#include "jobs/job_manager.h"

namespace velto {

using MqttConnector = std::function<Result<std::unique_ptr<MqttClient>>(
    const Context& ctx, std::string_view token, std::string_view workspaceId, std::string_view gatewayId,
    std::string_view iotHostname, std::string_view authorizerName)>;

struct RunLoopOptions {
  Clock::duration metricsInterval = MetricsInterval;
  Clock::duration jobCheckInterval = JobCheckInterval;
  Clock::duration shutdownTimeout = ShutdownTimeout;
  Clock::duration shutdownCheckInterval = ShutdownCheckInterval;
  JobManagerOptions jobManager;
  // The console interrupt ends the run. Off where the caller watches the
  // stop signals itself (a service run on POSIX).
  bool watchInterrupt = true;
  // GetMQTTClient unless replaced.
  MqttConnector connect;
  cloud::ApiClient* api = nullptr;  // the shared client when null
};

// Blocks for the agent's working life. Returns an error only when
// registration, the broker connection or the new-job subscription fails.
// The runner and reporter run the jobs (job dispatch and status reports).
Error Start(const Context& ctx, const Config& cfg, const JobRunner& runner, cloud::StatusReporter& reporter,
            RunLoopOptions opts = {});

}  // namespace velto
