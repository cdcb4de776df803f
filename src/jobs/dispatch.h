// Job dispatch: parse a job's command and hand it to the runner of its kind.
// The composition root registers the runners.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "jobs/command.h"

namespace velto {

// Runs one command of its kind to the end; its error is the job's failure.
// ctx is the job's context: when it ends, the runner stops its work.
using CommandRunner = std::function<Error(const Context& ctx, const JobOpts&, const JobCommand&)>;

class JobDispatcher {
 public:
  void registerRunner(std::string_view type, CommandRunner runner);

  // Parses the command, logs what is about to run and calls its runner.
  Error runJob(const Context& ctx, const JobOpts& opts) const;

 private:
  Error runUpdateGatewayJob(const Context& ctx, const JobOpts& opts, const JobCommand& cmd) const;
  Error runKind(const Context& ctx, const JobOpts& opts, const JobCommand& cmd) const;

  std::map<std::string, CommandRunner, std::less<>> runners_;
};

}  // namespace velto
