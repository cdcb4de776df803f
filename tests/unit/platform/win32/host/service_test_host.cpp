// A service for the service host tests: started by the service manager, it
// runs the dispatcher with a handler shaped like the agent's and writes down
// everything it saw, one line at a time, for the test to read.
//
//   velto_service_test_host.exe OUT_FILE SPECIFIC(0|1) EXIT_CODE WAIT_FOR_STOP(0|1)
//   velto_service_test_host.exe OUT_FILE agent CONFIG_OK(0|1) [SHUTDOWN_MS]
//   velto_service_test_host.exe OUT_FILE fault CALLBACK
// The second form runs the agent's own service handler, with a run loop that
// waits for its cancellation and then takes SHUTDOWN_MS to shut down, and its
// log going to OUT_FILE. The third is the first form (0 0 1) with the next
// run of the named callback made to throw, the log going to OUT_FILE.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include <fmt/format.h>

#include "app/service.h"
#include "core/callback_guard.h"
#include "core/log.h"
#include "platform/service_host.h"

namespace svc = velto::platform::service;

namespace {

std::FILE* gOut = nullptr;

template <typename... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(gOut, "{}\n", fmt::format(f, std::forward<Args>(args)...));
  std::fflush(gOut);
}

svc::Status status(std::uint32_t state, std::uint32_t accepts = 0) {
  svc::Status s;
  s.state = state;
  s.controlsAccepted = accepts;
  return s;
}

void send(svc::Channel& ch, const svc::Status& s) {
  note("sent {} {}", s.state, s.controlsAccepted);
  ch.send(s);
}

}  // namespace

int runAgentHandler(bool configOK, int shutdownMs) {
  velto::log::setFile(gOut);
  velto::ServiceOptions opts;
  opts.getConfig = [configOK]() -> velto::Result<velto::Config> {
    if (!configOK) return velto::Error::make("configuration validation failed: driver is required");
    return velto::Config{"token", "pohoda", "C:\\data", "", false, false};
  };
  opts.start = [shutdownMs](const velto::Context& ctx, const velto::Config&) {
    velto::log::print("run loop started");
    ctx.wait();
    ::Sleep(static_cast<DWORD>(shutdownMs));
    velto::log::print("run loop shut down");
    return velto::Error();
  };
  auto result = svc::runDispatcher("velto-test", [&](const std::vector<std::string>&, svc::Channel& ch) {
    return velto::Execute(ch, opts);
  });
  velto::log::setSink({});
  if (result) {
    note("result {} {}", result->serviceSpecific, result->exitCode);
  } else {
    note("error {}", result.error().message());
  }
  // As the agent does: whatever still runs ends with the process.
  std::fflush(nullptr);
  std::_Exit(result ? 0 : 1);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  gOut = std::fopen(argv[1], "ab");
  if (!gOut) return 2;
  if (std::string(argv[2]) == "agent") return runAgentHandler(std::atoi(argv[3]) != 0, argc > 4 ? std::atoi(argv[4]) : 0);
  svc::ExitResult exit;
  bool waitForStop = true;
  if (std::string(argv[2]) == "fault") {
    velto::log::setFile(gOut);
    velto::armCallbackFault(argv[3]);
  } else {
    if (argc < 5) return 2;
    exit = {std::atoi(argv[2]) != 0, static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))};
    waitForStop = std::atoi(argv[4]) != 0;
  }

  auto result = svc::runDispatcher("velto-test", [&](const std::vector<std::string>& args, svc::Channel& ch) {
    note("args {}", fmt::join(args, " "));
    send(ch, status(svc::StateStartPending));
    send(ch, status(svc::StateRunning, svc::AcceptStop | svc::AcceptShutdown));
    while (waitForStop) {
      const svc::ChangeRequest r = ch.receive();
      note("received {} {} {}", r.cmd, r.currentStatus.state, r.currentStatus.controlsAccepted);
      if (r.cmd == svc::ControlInterrogate) {
        send(ch, r.currentStatus);
      } else if (r.cmd == svc::ControlStop || r.cmd == svc::ControlShutdown) {
        break;
      }
    }
    send(ch, status(svc::StateStopPending));
    return exit;
  });
  velto::log::setSink({});
  if (result) {
    note("result {} {}", result->serviceSpecific, result->exitCode);
  } else {
    note("error {}", result.error().message());
  }
  std::fclose(gOut);
  return result ? 0 : 1;
}
