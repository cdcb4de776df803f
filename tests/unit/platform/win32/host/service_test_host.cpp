// A service for the service host tests: started by the service manager, it
// runs the dispatcher with a handler shaped like the agent's and writes down
// everything it saw, one line at a time, for the test to read.
//
//   velto_service_test_host.exe OUT_FILE SPECIFIC(0|1) EXIT_CODE WAIT_FOR_STOP(0|1)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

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

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  gOut = std::fopen(argv[1], "ab");
  if (!gOut) return 2;
  const svc::ExitResult exit{std::atoi(argv[2]) != 0, static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10))};
  const bool waitForStop = std::atoi(argv[4]) != 0;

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
  if (result) {
    note("result {} {}", result->serviceSpecific, result->exitCode);
  } else {
    note("error {}", result.error().message());
  }
  std::fclose(gOut);
  return result ? 0 : 1;
}
