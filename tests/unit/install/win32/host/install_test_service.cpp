// A service for the service control tests, run by the service manager:
//   velto_install_test_service.exe START_DELAY_MS STOP_DELAY_MS
// It stays start pending and stop pending for the given times, so that the
// tests can meet it in every state on its way up and down.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_host.h"

namespace svc = velto::platform::service;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::chrono::milliseconds startDelay(std::atoi(argv[1]));
  const std::chrono::milliseconds stopDelay(std::atoi(argv[2]));
  auto result = svc::runDispatcher("velto-install-test", [&](const std::vector<std::string>&, svc::Channel& ch) {
    svc::Status s;
    s.state = svc::StateStartPending;
    ch.send(s);
    std::this_thread::sleep_for(startDelay);
    s.state = svc::StateRunning;
    s.controlsAccepted = svc::AcceptStop;
    ch.send(s);
    for (;;) {
      const svc::ChangeRequest r = ch.receive();
      if (r.cmd == svc::ControlInterrogate) {
        ch.send(r.currentStatus);
      } else if (r.cmd == svc::ControlStop) {
        break;
      }
    }
    s.state = svc::StateStopPending;
    s.controlsAccepted = 0;
    ch.send(s);
    std::this_thread::sleep_for(stopDelay);
    return svc::ExitResult{};
  });
  return result ? 0 : 1;
}
