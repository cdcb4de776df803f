/*
 * Registers a runner for each job kind and hands control to Start together with the status
 * reporter and the loop options. Jobs come back through the callback into the dispatcher, which
 * runs them by kind.
 */
#include "app/agent.h"

#include "cloud/job_status.h"
#include "extract/extract_job.h"
#include "intake/run_loop.h"
#include "jobs/dispatch.h"
#include "update/update_job.h"

namespace velto {

namespace {

JobDispatcher makeDispatcher() {
  JobDispatcher d;
  d.registerRunner("EXTRACT", [](const Context& ctx, const JobOpts& opts, const JobCommand& cmd) {
    return runExtractJob(ctx, opts, cmd);
  });
  d.registerRunner("UPDATE_GATEWAY",
                   [](const Context& ctx, const JobOpts& opts, const JobCommand&) { return runUpdate(ctx, opts); });
  return d;
}

}  // namespace

Error runAgent(const Context& ctx, const Config& cfg, bool serviceRun) {
  // Being static, it outlives this call: a job task abandoned at shutdown still finds its runners.
  static const JobDispatcher dispatcher = makeDispatcher();
  cloud::ApiStatusReporter reporter(cfg.Token);
  RunLoopOptions opts;
#ifndef _WIN32
  // systemd's stop signals are watched by the service host.
  opts.watchInterrupt = !serviceRun;
#else
  (void)serviceRun;
#endif
  return Start(ctx, cfg, [](const Context& jobCtx, const JobOpts& o) { return dispatcher.runJob(jobCtx, o); },
               reporter, opts);
}

}  // namespace velto
