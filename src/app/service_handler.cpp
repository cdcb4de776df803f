#include "app/service.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "core/build_info.h"
#include "core/callback_guard.h"
#include "core/gotext.h"
#include "core/log.h"
#include "platform/event_log.h"

namespace velto {
namespace svc = platform::service;
namespace eventlog = platform::eventlog;

namespace {

svc::Status status(std::uint32_t state, std::uint32_t accepts = 0) {
  svc::Status s;
  s.state = state;
  s.controlsAccepted = accepts;
  return s;
}

// The run loop task. A run loop that fails is started again after a growing
// pause: otherwise a service whose first registration failed (the network not
// up yet at boot, say) would report running while doing nothing, forever.
void runLoopTask(const Context& ctx, const Config& cfg, const ServiceOptions& opts) {
  Clock::duration delay = opts.restartDelay;
  for (;;) {
    Error err = guardTask("run loop", [&] { return opts.start(ctx, cfg); });
    if (!err) return;
    log::printf("Service failed: {}", err);
    eventlog::connectionFailed(err.message());
    if (ctx.done()) return;
    log::printf("Restarting the gateway in {}",
                gotext::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
    if (ctx.waitFor(delay)) return;
    delay = std::min(delay * 2, opts.maxRestartDelay);
  }
}

// The service manager counts milliseconds in 32 bits: a longer hint is its
// largest, not a wrapped short one.
std::uint32_t millis(Clock::duration d) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
}

svc::Status stopPending(std::uint32_t checkPoint, Clock::duration waitHint) {
  svc::Status s = status(svc::StateStopPending);
  s.checkPoint = checkPoint;
  s.waitHint = millis(waitHint);
  return s;
}

// Waits until the run loop task has ended (its shutdown cancels the running
// jobs and reports them failed), reporting stop pending with a rising check
// point meanwhile, but no longer than the limit. Returns the last check point
// sent.
std::uint32_t waitForRunLoop(svc::Channel& channel, const Context& runLoopEnded, const ServiceOptions& opts) {
  const Clock::time_point deadline = Clock::now() + opts.stopWaitLimit;
  std::uint32_t checkPoint = 0;
  for (;;) {
    channel.send(stopPending(++checkPoint, serviceStopWaitHint));
    if (runLoopEnded.waitUntil(std::min(deadline, Clock::now() + opts.stopCheckInterval))) return checkPoint;
    if (Clock::now() >= deadline) break;
  }
  log::printf("Warning: The gateway did not finish shutting down within {}, stopping anyway",
              gotext::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts.stopWaitLimit)));
  return checkPoint;
}

}  // namespace

svc::ExitResult Execute(svc::Channel& channel, const ServiceOptions& opts) {
  log::printf("Service starting... (Version: {}, Built: {})", build::Version, build::BuildTime);
  channel.send(status(svc::StateStartPending));
  channel.send(status(svc::StateRunning, svc::AcceptStop | svc::AcceptShutdown));
  log::print("Service is running");
  eventlog::report(eventlog::Event::ServiceStarted, {build::Version, build::BuildTime});

  auto cfg = opts.getConfig();
  if (!cfg) {
    log::printf("Failed to get config: {}", cfg.error());
    eventlog::report(eventlog::Event::ConfigError, {cfg.error().message()});
    channel.send(status(svc::StateStopPending));
    return {true, 1};
  }

  auto [ctx, cancel] = withCancel(Context());
  // Ends when the run loop task has. The task is detached: should it outlast
  // the handler's wait on a stop, it ends with the process.
  auto [runLoopEnded, markEnded] = withCancel(Context());
  std::thread([ctx = ctx, cfg = *cfg, opts, markEnded = markEnded] {
    runLoopTask(ctx, cfg, opts);
    if (opts.runLoopEnded) guardCallback("run loop end", opts.runLoopEnded);
    markEnded();
  }).detach();

  for (;;) {
    const svc::ChangeRequest req = channel.receive();
    switch (req.cmd) {
      case svc::ControlInterrogate:
        channel.send(req.currentStatus);
        break;
      case svc::ControlStop:
      case svc::ControlShutdown:
        log::print("Service stopping...");
        cancel();
        {
          const std::uint32_t checkPoint = waitForRunLoop(channel, runLoopEnded, opts);
          // The last one: stopped follows at once.
          channel.send(stopPending(checkPoint + 1, Clock::duration::zero()));
        }
        log::print("Service stopped");
        eventlog::report(eventlog::Event::ServiceStopped);
        return {true, 0};
      default:
        log::printf("Unexpected service control request: {}", req.cmd);
        break;
    }
  }
}

}  // namespace velto
