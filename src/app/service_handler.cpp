#include "app/service.h"

#include <algorithm>
#include <thread>

#include "core/build_info.h"
#include "core/gotext.h"
#include "core/log.h"

namespace velto {
namespace svc = platform::service;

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
    Error err = opts.start(ctx, cfg);
    if (!err) return;
    log::printf("Service failed: {}", err);
    if (ctx.done()) return;
    log::printf("Restarting the gateway in {}",
                gotext::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
    if (ctx.waitFor(delay)) return;
    delay = std::min(delay * 2, opts.maxRestartDelay);
  }
}

}  // namespace

svc::ExitResult Execute(svc::Channel& channel, const ServiceOptions& opts) {
  log::printf("Service starting... (Version: {}, Built: {})", build::Version, build::BuildTime);
  channel.send(status(svc::StateStartPending));
  channel.send(status(svc::StateRunning, svc::AcceptStop | svc::AcceptShutdown));
  log::print("Service is running");

  auto cfg = opts.getConfig();
  if (!cfg) {
    log::printf("Failed to get config: {}", cfg.error());
    channel.send(status(svc::StateStopPending));
    return {true, 1};
  }

  auto [ctx, cancel] = withCancel(Context());
  // Not waited for: once the handler returns the process ends, and whatever
  // the run loop had not finished ends with it.
  std::thread([ctx = ctx, cfg = *cfg, opts] {
    runLoopTask(ctx, cfg, opts);
    if (opts.runLoopEnded) opts.runLoopEnded();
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
        channel.send(status(svc::StateStopPending));
        log::print("Service stopped");
        return {true, 0};
      default:
        log::printf("Unexpected service control request: {}", req.cmd);
        break;
    }
  }
}

}  // namespace velto
