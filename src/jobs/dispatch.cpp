/*
 * Routes each job by the type in its command text: runJob parses the text, and runKind looks the
 * type up and calls the registered runner, whose error is returned unchanged. An update takes one
 * extra step that only adds a log line.
 */
#include "jobs/dispatch.h"

#include "core/log.h"

namespace velto {

// A second registration for a type replaces the first. Nothing locks the map, so register before
// jobs run.
void JobDispatcher::registerRunner(std::string_view type, CommandRunner runner) {
  runners_[std::string(type)] = std::move(runner);
}

Error JobDispatcher::runJob(const Context& ctx, const JobOpts& opts) const {
  auto cmd = ParseJobCommand(opts.Job.Command);
  if (!cmd) return Error::wrap("failed to parse job command", cmd.error());
  log::printf("Processing job {} with type: {}", opts.Job.ID, cmd->Type);
  if (cmd->Type == CommandTypeUpdateGateway) return runUpdateGatewayJob(ctx, opts, *cmd);
  return runKind(ctx, opts, *cmd);
}

Error JobDispatcher::runUpdateGatewayJob(const Context& ctx, const JobOpts& opts, const JobCommand& cmd) const {
  log::printf("Processing UPDATE_GATEWAY job {}", opts.Job.ID);
  return runKind(ctx, opts, cmd);
}

Error JobDispatcher::runKind(const Context& ctx, const JobOpts& opts, const JobCommand& cmd) const {
  auto it = runners_.find(cmd.Type);
  // A build without the runner of a kind says so instead of pretending.
  if (it == runners_.end()) return errorf("{} jobs are not supported by this build of the agent", cmd.Type);
  return it->second(ctx, opts, cmd);
}

}  // namespace velto
