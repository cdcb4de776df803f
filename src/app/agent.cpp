#include "app/agent.h"

#include "cloud/job_status.h"
#include "extract/extract_job.h"
#include "intake/run_loop.h"
#include "jobs/dispatch.h"

namespace velto {

namespace {

JobDispatcher makeDispatcher() {
  JobDispatcher d;
  d.registerRunner("EXTRACT", [](const Context& ctx, const JobOpts& opts, const JobCommand& cmd) {
    return runExtractJob(ctx, opts, cmd);
  });
  return d;
}

}  // namespace

Error runAgent(const Context& ctx, const Config& cfg, bool serviceRun) {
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

Error performUpdate(const std::string&) {
  return Error::make("self-update is not supported by this build of the agent");
}

}  // namespace velto
