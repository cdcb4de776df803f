// The composition root: the runners of each job kind, the status reporter
// and the run loop, wired together.
#pragma once

#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace velto {

// One run of the gateway (blocks until ctx ends or an interrupt arrives).
// A service run leaves the stop signals to the service host.
Error runAgent(const Context& ctx, const Config& cfg, bool serviceRun = false);

}  // namespace velto
