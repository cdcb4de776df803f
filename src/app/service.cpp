#include "app/service.h"

#include "core/log.h"
#include "platform/event_log.h"

namespace velto {
namespace svc = platform::service;

namespace {

#ifdef _WIN32
constexpr const char* startingServiceFormat = "Starting Windows service '{}'...";
#else
constexpr const char* startingServiceFormat = "Starting service '{}'...";
#endif

}  // namespace

std::string getConfiguredServiceName() { return GetConfiguredServiceName(); }

int runService(const ServiceOptions& opts) {
  const std::string name = getConfiguredServiceName();
  log::printf(startingServiceFormat, name);
  auto result = svc::runDispatcher(name, [&](const std::vector<std::string>& args, svc::Channel& ch) {
    // The name the service manager started this service under: right also
    // when the configuration that would name it cannot be read.
    if (!args.empty() && !args[0].empty()) {
      platform::eventlog::setSource([started = args[0]] { return started; });
    }
    return Execute(ch, opts);
  });
  int exitStatus = 0;
  if (!result) {
    log::printf("Service run failed: {}", result.error());
  } else if (result->serviceSpecific && result->exitCode != 0) {
#ifndef _WIN32
    // systemd learns of a service-specific failure from the exit status; the
    // Windows dispatcher has reported it to the service manager already.
    exitStatus = static_cast<int>(result->exitCode);
#endif
  }
  log::print("Service exited");
  return exitStatus;
}

}  // namespace velto
